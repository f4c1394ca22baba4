// Solves and log |det A| with a KLU factorization. Callers hold
// lu_compute_mutex(); the scratch and common block are the thread's own.
#pragma once

#include <cstdint>

#include <klu.h>

#include "common/status.h"
#include "lu/lu_pattern.h"

namespace morvane::lu {

// x = A^-1 b, or A^-T b when `trans`; b and x are row-major n x nrhs and may
// overlap. x is written only on success. n is the leading dimension given to
// KLU, which refuses one smaller than the factorization's own.
Status lu_solve_rhs(const KluPattern& p, klu_numeric* numeric, bool trans,
                    const double* b, int64_t n, int64_t nrhs, double* x);

// log |det A| from the factors of P R^-1 A Q = L U, or NaN when a diagonal
// entry of U or a row scale is zero or not finite. The summation order is
// fixed (U's diagonal, then the row scales, each in index order) so that
// results repeat bit for bit.
double lu_logabsdet(const klu_numeric* numeric, int64_t n);

}  // namespace morvane::lu
