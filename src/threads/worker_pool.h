// The worker pool of batched calls. A batch is cut into units (the items,
// or runs of consecutive items that one factorization serves); the calling
// thread and up to num_threads() - 1 workers claim units in increasing
// order. At most num_threads() threads run units at once, however many
// calls arrive together (two CPU devices of one process, Python threads):
// every thread that runs a unit holds one of num_threads() slots while it
// does.
//
// A failing unit stops the claiming of later ones. The call reports the
// status of the lowest failing unit, and every unit before it has run to
// its end: units are claimed in order, and the call returns only when every
// claimed unit has finished. Units after the failing one may have run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/status.h"

namespace morvane::threads {

// Threads a batched call may use; 1 runs every batch on its calling thread
// in order, as before the pool existed.
int num_threads();

// k >= 1 (callers check). Takes effect for batches that start afterwards.
void set_num_threads(int k);

// The CPUs this process may run on (sched_getaffinity), at least 1.
int affinity_cpus();

// MORVANE_NUM_THREADS when it holds an integer >= 1, else affinity_cpus().
int default_num_threads();

// Units that take less than this (CPU time of the calling thread) are
// cheaper to run in order on the calling thread than to hand to a worker
// (waking it, a slot per unit, the pattern's lock met by two threads): LU
// items of about 0.05 ms at n = 10^3 ran 1.8x slower on 2 workers than on
// 1 in a batch of 64 (docs/threads.md).
inline constexpr std::chrono::microseconds kMinParallelUnit{200};

// The threshold in force (kMinParallelUnit unless set; 0 sends every batch
// of several units to the pool, as the tests of the pool do).
std::chrono::nanoseconds min_parallel_unit();
void set_min_parallel_unit(std::chrono::nanoseconds t);

// Batched calls of several units that ran in order because their first
// unit was shorter than the threshold, since load.
int64_t batches_run_in_order();

// Runs unit(u) for u in [0, units) as described above. With one unit or
// num_threads() == 1 the calling thread runs them in order and stops at the
// first failure. Otherwise the calling thread runs unit 0 first and times
// it: under min_parallel_unit() (or with one unit left) it runs the rest in
// order too, as one thread would, so that a batch of small items gives the
// same results and failures as with num_threads() == 1.
Status run_units(int64_t units, const std::function<Status(int64_t)>& unit);

}  // namespace morvane::threads
