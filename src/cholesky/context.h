// CHOLMOD's common block is not safe for concurrent use and carries the
// workspace of every routine, so each thread that computes has its own
// (with its own solve workspaces), started on its first use with the
// engine's process-wide settings. CHOLMOD allocates through SuiteSparse's
// malloc, so an object made under one thread's common may be freed under
// another's; the commons' malloc_count and memory_inuse are statistics that
// then no longer add up per thread, and nothing reads them.
//
// The engine lock: the extension calls take it shared, then finer locks of
// the pattern they use; the float64 calls, the NumPy functions and the cache
// controls take it exclusively, so they run alone, as every Cholesky call
// did before the engine ran calls at once.
#pragma once

#include <cholmod.h>

#include "common/engine_lock.h"

namespace morvane::chol {

EngineLock& engine_lock();

// The calling thread's common block, started on first use, with the
// current supernodal setting. Caller holds engine_lock() (either way).
cholmod_common* common();

// The calling thread's cholmod_solve2 solution and workspaces, kept from
// call to call. Caller holds engine_lock().
struct SolveWorkspace {
  cholmod_dense* X = nullptr;
  cholmod_dense* Y = nullptr;
  cholmod_dense* E = nullptr;
};
SolveWorkspace& solve_workspace();

// Whether any thread has started CHOLMOD (then patterns may exist).
bool cholmod_started();

// Caller holds engine_lock() exclusively. Frees every thread's CHOLMOD
// workspace (sized by the largest matrix it met) and solve workspaces; the
// next operation of each thread allocates them again.
void release_workspaces();

// Stored without a range test: CHOLMOD's own rule decides what values other
// than 0, 1, 2 mean. Applies to analyses made afterwards, by any thread.
void set_supernodal_mode(int value);
int supernodal_mode();

}  // namespace morvane::chol
