// A KLU factorization as LuFactors (lu_factors.h), through klu_extract.
#pragma once

#include <klu.h>

#include "common/status.h"
#include "lu/lu_factors.h"

namespace morvane::lu {

// Fills `out` from the factorization `numeric` (scalar T) of the pattern
// whose analysis is `symbolic`; out's storage is reused from call to call.
// KLU divides row Pnum[i] by Rs[i] (kept in pivot order), so the row factor
// is 1 / Rs[i].
template <typename T>
Status klu_factors(klu_symbolic* symbolic, klu_numeric* numeric, LuFactors& out);

}  // namespace morvane::lu
