// Per-thread KLU state. KLU's common block records the status of the last
// call, so threads must not share one; the scratch arrays keep their storage
// from call to call so steady-state work allocates nothing.
#pragma once

#include <vector>

#include <klu.h>

namespace morvane::lu {

struct KluThreadContext {
  klu_common common{};
  bool common_ready = false;
  std::vector<double> csc_values;  // summed values in CSC order, swapped with the cache's
  std::vector<double> rhs_work;    // column-major right-hand sides, solved in place
};

// The calling thread's context, its common block set up on first use.
KluThreadContext& thread_context();

}  // namespace morvane::lu
