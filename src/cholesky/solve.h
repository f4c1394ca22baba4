// Solves with one of CHOLMOD's nine systems (mode 0..8, checked by callers)
// for a row-major right-hand side of nrhs columns. F is the pattern's own
// factor or one of its held factors; the pattern's X, Y, E are the
// workspaces either way. T is the factor's scalar (complex128 for a complex
// factor). Requires engine_mutex(). x may alias b.
#pragma once

#include <cstdint>
#include <vector>

#include "cholesky/pattern.h"
#include "common/scalar.h"
#include "common/status.h"

namespace morvane::chol {

template <typename T>
Status solve_with_factor(CholPattern& p, cholmod_factor* F, int64_t mode,
                         const T* b, int64_t n, int64_t nrhs, T* x,
                         std::vector<T>& scratch);

}  // namespace morvane::chol
