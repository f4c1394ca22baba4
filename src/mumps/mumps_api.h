// The two MUMPS arithmetics morvane uses behind one name per scalar: DMUMPS
// for real and ZMUMPS for complex symmetric matrices. ZMUMPS's complex entry
// is a (re, im) pair of doubles, laid out as std::complex<double>.
#pragma once

#include <dmumps_c.h>
#include <zmumps_c.h>

#include "common/scalar.h"

namespace morvane::mumps {

template <typename T>
struct Api;

template <>
struct Api<double> {
  using Struc = DMUMPS_STRUC_C;
  using Entry = double;
  static void call(Struc* s) { dmumps_c(s); }
};

template <>
struct Api<complex128> {
  using Struc = ZMUMPS_STRUC_C;
  using Entry = mumps_double_complex;
  static_assert(sizeof(Entry) == sizeof(complex128));
  static void call(Struc* s) { zmumps_c(s); }
};

// MUMPS's manual counts its control and information arrays from 1.
inline constexpr int at(int one_based) { return one_based - 1; }

}  // namespace morvane::mumps
