// Numeric factorizations with value reuse. Each pattern caches up to
// kCachedPerPattern factorizations keyed by the exact bytes of their values
// (summed into the pattern's entry order) and their scalar; a hit makes its
// entry the newest. New values factor on a fresh instance (analysed with the
// pattern's pivot order) until the cache is full, then on the oldest entry's
// instance when nothing else holds it: MUMPS refactors in place with fresh
// pivoting, so reuse costs no accuracy.
#pragma once

#include <cstddef>

#include "common/status.h"
#include "mumps/mumps_pattern.h"

namespace morvane::mumps {

inline constexpr size_t kCachedPerPattern = 2;

// The factorization of these nnz values of scalar T on pattern p, cached or
// computed now. Failures: INTERNAL "matrix is singular" for a deficient
// pattern, INVALID_ARGUMENT "matrix values are not finite" (once duplicates
// are summed), MUMPS's other errors (mumps_status.h). A singular matrix whose null pivots
// MUMPS detects factors (its factorization says so, for inertia). A 0 x 0
// matrix gets an empty factorization. Caller holds engine_mutex().
template <typename T>
StatusOr<FactorRef> get_factorization(Pattern& p, const T* ax);

// Solves with a factorization of scalar T: b and x row-major n x nrhs (they
// may be the same array). INTERNAL "matrix is singular" for a singular one.
// Caller holds engine_mutex().
template <typename T>
Status solve_with(const Factorization& f, const T* b, int64_t n, int64_t nrhs, T* x);

// Frees the working arrays. Caller holds engine_mutex().
void release_scratch();

}  // namespace morvane::mumps
