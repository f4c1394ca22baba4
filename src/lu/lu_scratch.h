// Working arrays of the LU computations. They keep their storage from call
// to call, so that steady-state work allocates nothing, and there is one set
// per process rather than per thread: every LU computation runs under
// lu_compute_mutex(), and clear_cache can then give their storage back
// (storage of a thread's own would stay with the thread, up to n x k values
// for every XLA worker thread that ever solved).
#pragma once

#include <vector>

#include "umfpack/umf_engine.h"

namespace morvane::lu {

struct LuScratch {
  std::vector<double> csc_values;  // summed values in CSC order, swapped with the cache's
  std::vector<double> rhs_work;    // column-major right-hand sides, solved in place
  umf::SolveScratch umf;
};

// Caller holds lu_compute_mutex().
LuScratch& lu_scratch();

// Frees the storage; takes lu_compute_mutex().
void release_lu_scratch();

}  // namespace morvane::lu
