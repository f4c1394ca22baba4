// Solves with one of CHOLMOD's nine systems (mode 0..8, checked by callers)
// for a row-major right-hand side of nrhs columns. F is a working factor or
// a held one, which the solve only reads; the calling thread's X, Y, E are
// the workspaces either way. T is the factor's scalar (complex128 for a
// complex factor). Requires engine_lock(). x may alias b.
#pragma once

#include <cstdint>
#include <vector>

#include <cholmod.h>

#include "common/scalar.h"
#include "common/status.h"

namespace morvane::chol {

template <typename T>
Status solve_with_factor(cholmod_factor* F, int64_t mode,
                         const T* b, int64_t n, int64_t nrhs, T* x,
                         std::vector<T>& scratch);

}  // namespace morvane::chol
