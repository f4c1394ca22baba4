// The determinant of A from a KLU factorization R^-1 A(P, Q) = L U: L has a
// unit diagonal, the row scales R are positive, and A(P, Q) is block upper
// triangular with the blocks factored one by one, so det A is the product of
// U's diagonal and of the row scales, times the signs of the two global
// permutations (KLU's final row order Pnum and column order Q).
#pragma once

#include <cstdint>

#include <klu.h>

#include "common/status.h"
#include "lu/lu_pattern.h"

namespace morvane::lu {

// log |det A|; INTERNAL "matrix is singular" when a diagonal entry of U or
// a row scale is zero or not finite. The summation order is fixed (U's
// diagonal, then the row scales, each in index order) so that results
// repeat bit for bit. 0 for a 0 x 0 matrix.
template <typename T>
StatusOr<double> lu_logabsdet(const klu_numeric* numeric, int64_t n);

// sign = det A / |det A| (+-1 for a real matrix, a unit complex number for a
// complex one) and log |det A| as lu_logabsdet, which also says when A is
// singular to working precision; nothing is written then.
template <typename T>
Status lu_slogdet(const LuPattern& p, const NumericHolder& h, T& sign, double& logabsdet);

// The same with a factorization of either engine (UMFPACK's determinant
// accounts for its own scaling and permutations); the message of a singular
// matrix names the engine.
template <typename T>
Status slogdet_with(const LuPattern& p, const NumericHolder& h, T& sign, double& logabsdet);

}  // namespace morvane::lu
