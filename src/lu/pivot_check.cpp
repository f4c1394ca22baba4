#include "lu/pivot_check.h"

#include <algorithm>
#include <limits>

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
      out[2 * k] = bounded ? std::max(m / kDrift2, kFloor2) : 0.0;
      out[2 * k + 1] = bounded ? std::max(m, 1.0) * kDrift2 : std::numeric_limits<double>::infinity();
    }
  }
}

template <typename T>
bool pivots_within(const klu_numeric& num, const std::vector<double>& bounds) {
  if (bounds.size() != 2 * static_cast<size_t>(num.n)) return false;
  const T* u = static_cast<const T*>(num.Udiag);
  const double* b = bounds.data();
  // Non-short-circuit operators keep the loop free of branches; a NaN fails
  // both comparisons.
  bool outside = false;
  for (int k = 0; k < num.n; ++k) {
    const double m = magnitude2(u[k]);
    outside |= !(m >= b[2 * k]) | !(m <= b[2 * k + 1]);
  }
  return !outside;
}

template void pivot_bounds<double>(const klu_symbolic&, const klu_numeric&, std::vector<double>&);
template void pivot_bounds<complex128>(const klu_symbolic&, const klu_numeric&,
                                       std::vector<double>&);
template bool pivots_within<double>(const klu_numeric&, const std::vector<double>&);
template bool pivots_within<complex128>(const klu_numeric&, const std::vector<double>&);

}  // namespace morvane::lu
