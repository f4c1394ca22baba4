// The two scalars the engines compute with. Complex values are stored as
// (real, imaginary) pairs of doubles, which is also the interleaved layout
// CHOLMOD, KLU and UMFPACK use for their complex forms.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>

namespace morvane {

using complex128 = std::complex<double>;

template <typename T>
inline constexpr bool is_complex_v = std::is_same_v<T, complex128>;

// Doubles per scalar: 1 for double, 2 for complex128.
template <typename T>
inline constexpr size_t doubles_per = sizeof(T) / sizeof(double);

inline double real_part(double v) { return v; }
inline bool is_finite(double v) { return std::isfinite(v); }
inline bool is_finite(const complex128& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }
inline double real_part(const complex128& v) { return v.real(); }
inline double conj_of(double v) { return v; }
inline complex128 conj_of(const complex128& v) { return std::conj(v); }

// Calls f with a value of the scalar type a run-time flag selects, so one
// generic lambda serves both instantiations.
template <typename F>
decltype(auto) with_scalar(bool complex, F&& f) {
  return complex ? f(complex128{}) : f(double{});
}

}  // namespace morvane

namespace morvane {

// Doubles reinterpreted as the engine's scalar; complex values are stored as
// (re, im) pairs of doubles.
template <typename T>
const T* as_scalars(const double* p) {
  return reinterpret_cast<const T*>(p);
}
template <typename T>
T* as_scalars(double* p) {
  return reinterpret_cast<T*>(p);
}

}  // namespace morvane
