// Solves with one of CHOLMOD's nine systems (mode 0..8, checked by callers)
// for a row-major right-hand side of nrhs columns. F is the pattern's own
// factor or one of its held factors; the pattern's X, Y, E are the
// workspaces either way. Requires engine_mutex(). x may alias b.
#pragma once

#include <cstdint>
#include <vector>

#include "cholesky/pattern.h"
#include "common/status.h"

namespace morvane::chol {

Status solve_with_factor(CholPattern& p, cholmod_factor* F, int64_t mode,
                         const double* b, int64_t n, int64_t nrhs, double* x,
                         std::vector<double>& scratch);

}  // namespace morvane::chol
