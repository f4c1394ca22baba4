// The factor of A +- C C' without factorizing it: a copy of the pattern's
// simplicial LDL' factor modified by CHOLMOD's rank-k update/downdate. The
// pattern's working factors are never touched, so modifications never accumulate from
// call to call. Requires engine_lock() held exclusively.
#pragma once

#include <cstdint>

#include "cholesky/pattern.h"
#include "common/status.h"

namespace morvane::chol {

// Requires a successful factorize for A's values. c is the row-major
// n x k matrix C. On success p.update_factor holds the factor of A + C C'
// (A - C C' when `downdate`) and `logdet` its log-determinant. The modified
// copy stays attached until the next call replaces it, also after a failure.
Status update_downdate(CholPattern& p, const double* c, int64_t k,
                       bool downdate, double& logdet);

}  // namespace morvane::chol
