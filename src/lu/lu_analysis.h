// What the analysis of a pattern tells about it, for the documentation of
// method="auto" and for tests and benchmarks that check its choice.
#pragma once

#include <cstdint>

#include "common/coo_structure.h"
#include "common/status.h"
#include "lu/numeric_entry.h"

namespace morvane::lu {

struct PatternAnalysis {
  int64_t n = 0, nnz = 0, nblocks = 0, maxblock = 0;
  double lnz = 0, unz = 0, est_flops = 0;
  Engine auto_engine = Engine::kKlu;
};

// The analysis of the cached (or newly built) pattern; INVALID_ARGUMENT as
// get_lu_pattern. Deficient and empty patterns report zeros and KLU.
StatusOr<PatternAnalysis> analyse_pattern(const CooIndex& coo);

}  // namespace morvane::lu
