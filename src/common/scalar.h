// Conjugate and real part over the engines' scalar template parameter, so
// one body serves real symmetric and complex Hermitian matrices.
#pragma once

#include <complex>

namespace morvane {

inline double conj_of(double v) { return v; }
inline std::complex<double> conj_of(std::complex<double> v) { return std::conj(v); }
inline double real_part(double v) { return v; }
inline double real_part(std::complex<double> v) { return v.real(); }

}  // namespace morvane
