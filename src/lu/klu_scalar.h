// KLU's real (klu_*) and complex (klu_z_*) routines behind one interface
// templated on the scalar, so that the engine is written once. Complex values
// travel as interleaved (re, im) doubles, KLU's own layout; the pattern
// arrays are never modified by KLU but its prototypes take them unqualified.
#pragma once

#include <klu.h>

#include "common/scalar.h"

namespace morvane::lu {

// The three systems a factorization solves: A, A^T, and A^H (which is A^T
// for a real matrix).
enum class Trans { kNone = 0, kTranspose = 1, kConjugate = 2 };

template <typename T>
struct Klu;

template <>
struct Klu<double> {
  static klu_numeric* factor(int* ap, int* ai, double* ax, klu_symbolic* s, klu_common* c) {
    return klu_factor(ap, ai, ax, s, c);
  }
  static int refactor(int* ap, int* ai, double* ax, klu_symbolic* s, klu_numeric* num,
                      klu_common* c) {
    return klu_refactor(ap, ai, ax, s, num, c);
  }
  static int solve(klu_symbolic* s, klu_numeric* num, int ldim, int nrhs, double* b,
                   Trans trans, klu_common* c) {
    return trans == Trans::kNone ? klu_solve(s, num, ldim, nrhs, b, c)
                                 : klu_tsolve(s, num, ldim, nrhs, b, c);
  }
  static int rgrowth(int* ap, int* ai, double* ax, klu_symbolic* s, klu_numeric* num,
                     klu_common* c) {
    return klu_rgrowth(ap, ai, ax, s, num, c);
  }
  static int rcond(klu_symbolic* s, klu_numeric* num, klu_common* c) {
    return klu_rcond(s, num, c);
  }
  static void free_numeric(klu_numeric** num, klu_common* c) { klu_free_numeric(num, c); }
};

template <>
struct Klu<complex128> {
  static klu_numeric* factor(int* ap, int* ai, double* ax, klu_symbolic* s, klu_common* c) {
    return klu_z_factor(ap, ai, ax, s, c);
  }
  static int refactor(int* ap, int* ai, double* ax, klu_symbolic* s, klu_numeric* num,
                      klu_common* c) {
    return klu_z_refactor(ap, ai, ax, s, num, c);
  }
  static int solve(klu_symbolic* s, klu_numeric* num, int ldim, int nrhs, double* b,
                   Trans trans, klu_common* c) {
    if (trans == Trans::kNone) return klu_z_solve(s, num, ldim, nrhs, b, c);
    return klu_z_tsolve(s, num, ldim, nrhs, b, trans == Trans::kConjugate ? 1 : 0, c);
  }
  static int rgrowth(int* ap, int* ai, double* ax, klu_symbolic* s, klu_numeric* num,
                     klu_common* c) {
    return klu_z_rgrowth(ap, ai, ax, s, num, c);
  }
  static int rcond(klu_symbolic* s, klu_numeric* num, klu_common* c) {
    return klu_z_rcond(s, num, c);
  }
  static void free_numeric(klu_numeric** num, klu_common* c) { klu_z_free_numeric(num, c); }
};

}  // namespace morvane::lu
