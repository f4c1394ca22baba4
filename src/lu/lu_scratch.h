// Working arrays of the LU computations. They keep their storage from call
// to call, so that steady-state work allocates nothing. Each thread that
// computes has its own set (computations run at once); clear_cache gives
// back the storage of every thread's set, which would otherwise stay with
// the thread (up to n x k values for every XLA or pool thread that ever
// solved).
#pragma once

#include <vector>

#include "umfpack/umf_engine.h"

namespace morvane::lu {

struct LuScratch {
  std::vector<double> csc_values;  // summed values in CSC order, swapped with the cache's
  std::vector<double> given_values;  // storage for an entry's copy of the given values, likewise
  std::vector<double> rhs_work;    // column-major right-hand sides, solved in place
  umf::SolveScratch umf;
  std::vector<double> column_peaks;  // per column, for the weak-diagonal test
};

// The calling thread's set. Caller holds lu_engine_lock() (either way).
LuScratch& lu_scratch();

// Frees every thread's storage. Caller holds lu_engine_lock() exclusively.
void release_lu_scratch();

}  // namespace morvane::lu
