// The selected inverse of a general matrix from one of its cached LU
// factorizations (KLU's or UMFPACK's): for every COO entry (r, c) of the
// pattern, (A^-1)(c, r), the transpose's entry, which is what the
// derivative of log |det A| in that entry needs. No new factorization: the
// engine's factors are read out (klu_factors.h, umf_factors.h), scattered
// into supernodal panels (lu_selinv_plan.h) and inverted there
// (lu_selinv_sweep.h). The plan and the panels stay with the pattern for
// the next call and leave with it at clear_cache; computations running on
// one pattern at once (batch items in the worker pool, concurrent calls)
// each borrow their own.
#pragma once

#include <cstddef>

#include "common/status.h"
#include "lu/lu_factors.h"
#include "lu/lu_pattern.h"
#include "lu/lu_selinv_plan.h"
#include "lu/lu_selinv_sweep.h"

namespace morvane::lu {

struct LuSelinvState {
  LuFactors factors;
  LuSelinvPlan plan;
  LuSelinvBlocks blocks;

  size_t bytes() const;
};

// Writes the pattern's nnz entries of the transposed inverse into `out`
// (scalar T, the factorization's own); failures are INTERNAL and named by
// the engine that factored (engine_prefix). Caller shares the LU engine
// (engine_guard.h) and holds a reference to h, which keeps h from being
// refactored in place meanwhile; concurrent calls may read h too.
template <typename T>
Status selected_inverse(LuPattern& p, const NumericHolder& h, T* out);

}  // namespace morvane::lu
