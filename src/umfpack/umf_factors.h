// A UMFPACK factorization as LuFactors (lu/lu_factors.h), through
// umfpack_*_get_numeric: L by row, U by column, one block.
#pragma once

#include "common/status.h"
#include "lu/lu_factors.h"

namespace morvane::umf {

// Fills `out` from the numeric object (scalar T) of an n x n matrix; out's
// storage is reused from call to call.
template <typename T>
Status factors(void* numeric, int n, lu::LuFactors& out);

}  // namespace morvane::umf
