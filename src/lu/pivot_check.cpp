#include "lu/pivot_check.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/scalar.h"

namespace morvane::lu {

namespace {

// Squares, so that no square root is taken.
inline double magnitude2(double u) { return u * u; }
inline double magnitude2(const complex128& u) {
  return u.real() * u.real() + u.imag() * u.imag();
}

}  // namespace

template <typename T>
void pivot_bounds(const klu_symbolic& s, const klu_numeric& num, std::vector<double>& out) {
  const T* u = static_cast<const T*>(num.Udiag);
  constexpr double kDrift2 = kPivotDrift * kPivotDrift;
  constexpr double kFloor2 = kPivotFloor * kPivotFloor;
  out.assign(2 * static_cast<size_t>(s.n), 0.0);
  for (int b = 0; b < s.nblocks; ++b) {
    const int k1 = s.R[b], k2 = s.R[b + 1];
    for (int k = k1; k < k2; ++k) {
      const double m = magnitude2(u[k]);
      const bool bounded = k2 - k1 > 1;
      // A 1 x 1 block's pivot only has to stay nonzero (the smallest normal
      // number: XLA's threads treat denormals as zero).
      out[2 * k] = bounded ? std::max(m / kDrift2, kFloor2) : std::numeric_limits<double>::min();
      out[2 * k + 1] = bounded ? std::max(m, 1.0) * kDrift2 : std::numeric_limits<double>::infinity();
    }
  }
}

namespace {

// Whether some pivot lies outside its bounds; a NaN fails both comparisons.
template <typename T>
bool any_outside_scalar(const T* u, const double* b, int n) {
  // Non-short-circuit operators keep the loop free of branches.
  bool outside = false;
  for (int k = 0; k < n; ++k) {
    const double m = magnitude2(u[k]);
    outside |= !(m >= b[2 * k]) | !(m <= b[2 * k + 1]);
  }
  return outside;
}

template <typename T>
bool any_outside(const T* u, const double* b, int n) {
  return any_outside_scalar(u, b, n);
}

#if defined(__SSE2__)
// Two real pivots at a time: this runs after every refactorization, and the
// compiler does not vectorize the comparisons of the scalar loop.
template <>
bool any_outside<double>(const double* u, const double* b, int n) {
  __m128d outside = _mm_setzero_pd();
  int k = 0;
  for (; k + 1 < n; k += 2) {
    const __m128d x = _mm_loadu_pd(u + k);
    const __m128d m = _mm_mul_pd(x, x);
    const __m128d b0 = _mm_loadu_pd(b + 2 * k), b1 = _mm_loadu_pd(b + 2 * k + 2);
    const __m128d low = _mm_unpacklo_pd(b0, b1), high = _mm_unpackhi_pd(b0, b1);
    outside = _mm_or_pd(outside, _mm_or_pd(_mm_cmpnge_pd(m, low), _mm_cmpnle_pd(m, high)));
  }
  return _mm_movemask_pd(outside) != 0 || any_outside_scalar(u + k, b + 2 * k, n - k);
}
#endif

}  // namespace

template <typename T>
bool pivots_within(const klu_numeric& num, const std::vector<double>& bounds) {
  if (bounds.size() != 2 * static_cast<size_t>(num.n)) return false;
  return !any_outside(static_cast<const T*>(num.Udiag), bounds.data(), num.n);
}

template <typename T>
bool has_zero_pivot(const klu_numeric& num) {
  const T* u = static_cast<const T*>(num.Udiag);
  return std::any_of(u, u + num.n, [](const T& x) { return x == T(0); });
}

template void pivot_bounds<double>(const klu_symbolic&, const klu_numeric&, std::vector<double>&);
template void pivot_bounds<complex128>(const klu_symbolic&, const klu_numeric&,
                                       std::vector<double>&);
template bool pivots_within<double>(const klu_numeric&, const std::vector<double>&);
template bool pivots_within<complex128>(const klu_numeric&, const std::vector<double>&);

template bool has_zero_pivot<double>(const klu_numeric&);
template bool has_zero_pivot<complex128>(const klu_numeric&);

}  // namespace morvane::lu
