// The dense BLAS-3 and LAPACK routines the engines call, over one scalar
// template: real calls for double, complex ones for std::complex<double>.
// The Fortran symbols are declared here (OpenBLAS exports them; no LAPACKE
// is needed) with the hidden length arguments of their character flags.
// Matrices are column-major; "adjoint" is the transpose for real scalars
// and the conjugate transpose for complex ones.
#pragma once

#include <complex>
#include <cstddef>

namespace morvane::blas {

using fint = int;
using zcomplex = std::complex<double>;

extern "C" {
void dgemm_(const char*, const char*, const fint*, const fint*, const fint*, const double*,
            const double*, const fint*, const double*, const fint*, const double*, double*,
            const fint*, size_t, size_t);
void zgemm_(const char*, const char*, const fint*, const fint*, const fint*, const zcomplex*,
            const zcomplex*, const fint*, const zcomplex*, const fint*, const zcomplex*,
            zcomplex*, const fint*, size_t, size_t);
void dsymm_(const char*, const char*, const fint*, const fint*, const double*, const double*,
            const fint*, const double*, const fint*, const double*, double*, const fint*,
            size_t, size_t);
void zhemm_(const char*, const char*, const fint*, const fint*, const zcomplex*,
            const zcomplex*, const fint*, const zcomplex*, const fint*, const zcomplex*,
            zcomplex*, const fint*, size_t, size_t);
void dtrsm_(const char*, const char*, const char*, const char*, const fint*, const fint*,
            const double*, const double*, const fint*, double*, const fint*, size_t, size_t,
            size_t, size_t);
void ztrsm_(const char*, const char*, const char*, const char*, const fint*, const fint*,
            const zcomplex*, const zcomplex*, const fint*, zcomplex*, const fint*, size_t,
            size_t, size_t, size_t);
void dtrmm_(const char*, const char*, const char*, const char*, const fint*, const fint*,
            const double*, const double*, const fint*, double*, const fint*, size_t, size_t,
            size_t, size_t);
void dpotri_(const char*, const fint*, double*, const fint*, fint*, size_t);
void zpotri_(const char*, const fint*, zcomplex*, const fint*, fint*, size_t);
void dgetri_(const fint*, double*, const fint*, const fint*, double*, const fint*, fint*);
void zgetri_(const fint*, zcomplex*, const fint*, const fint*, zcomplex*, const fint*, fint*);
}

// C = alpha * A * B + beta * C, A m-by-k, B k-by-n.
inline void gemm(fint m, fint n, fint k, double alpha, const double* a, fint lda,
                 const double* b, fint ldb, double beta, double* c, fint ldc) {
  dgemm_("N", "N", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void gemm(fint m, fint n, fint k, zcomplex alpha, const zcomplex* a, fint lda,
                 const zcomplex* b, fint ldb, zcomplex beta, zcomplex* c, fint ldc) {
  zgemm_("N", "N", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

// C = alpha * A^H * B + beta * C, A k-by-m, B k-by-n.
inline void gemm_adjoint_a(fint m, fint n, fint k, double alpha, const double* a, fint lda,
                           const double* b, fint ldb, double beta, double* c, fint ldc) {
  dgemm_("T", "N", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void gemm_adjoint_a(fint m, fint n, fint k, zcomplex alpha, const zcomplex* a,
                           fint lda, const zcomplex* b, fint ldb, zcomplex beta, zcomplex* c,
                           fint ldc) {
  zgemm_("C", "N", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

// C = alpha * A^T * B + beta * C, A k-by-m, B k-by-n: the plain transpose,
// also for complex scalars.
inline void gemm_transpose_a(fint m, fint n, fint k, double alpha, const double* a, fint lda,
                             const double* b, fint ldb, double beta, double* c, fint ldc) {
  dgemm_("T", "N", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void gemm_transpose_a(fint m, fint n, fint k, zcomplex alpha, const zcomplex* a,
                             fint lda, const zcomplex* b, fint ldb, zcomplex beta, zcomplex* c,
                             fint ldc) {
  zgemm_("T", "N", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

// C = alpha * A * B + beta * C with A m-by-m self-adjoint, given by its
// lower triangle.
inline void hemm_lower_left(fint m, fint n, double alpha, const double* a, fint lda,
                            const double* b, fint ldb, double beta, double* c, fint ldc) {
  dsymm_("L", "L", &m, &n, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void hemm_lower_left(fint m, fint n, zcomplex alpha, const zcomplex* a, fint lda,
                            const zcomplex* b, fint ldb, zcomplex beta, zcomplex* c,
                            fint ldc) {
  zhemm_("L", "L", &m, &n, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

// B = B * L^-1 with L n-by-n lower triangular, B m-by-n.
inline void trsm_right_lower(fint m, fint n, const double* l, fint ldl, double* b, fint ldb) {
  const double one = 1.0;
  dtrsm_("R", "L", "N", "N", &m, &n, &one, l, &ldl, b, &ldb, 1, 1, 1, 1);
}
inline void trsm_right_lower(fint m, fint n, const zcomplex* l, fint ldl, zcomplex* b,
                             fint ldb) {
  const zcomplex one = 1.0;
  ztrsm_("R", "L", "N", "N", &m, &n, &one, l, &ldl, b, &ldb, 1, 1, 1, 1);
}

// The same with a unit diagonal: L's stored diagonal is not read.
inline void trsm_right_lower_unit(fint m, fint n, const double* l, fint ldl, double* b,
                                  fint ldb) {
  const double one = 1.0;
  dtrsm_("R", "L", "N", "U", &m, &n, &one, l, &ldl, b, &ldb, 1, 1, 1, 1);
}
inline void trsm_right_lower_unit(fint m, fint n, const zcomplex* l, fint ldl, zcomplex* b,
                                  fint ldb) {
  const zcomplex one = 1.0;
  ztrsm_("R", "L", "N", "U", &m, &n, &one, l, &ldl, b, &ldb, 1, 1, 1, 1);
}

// Real-only kernels of the selected inverse's derivative.

// C = alpha * A * B^T + beta * C, A m-by-k, B n-by-k.
inline void gemm_adjoint_b(fint m, fint n, fint k, double alpha, const double* a, fint lda,
                           const double* b, fint ldb, double beta, double* c, fint ldc) {
  dgemm_("N", "T", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

// B = L^-1 B, or L^-T B with `adjoint`; L m-by-m lower triangular, B m-by-n.
inline void trsm_left_lower(fint m, fint n, const double* l, fint ldl, double* b, fint ldb,
                            bool adjoint) {
  const double one = 1.0;
  dtrsm_("L", "L", adjoint ? "T" : "N", "N", &m, &n, &one, l, &ldl, b, &ldb, 1, 1, 1, 1);
}

// B = B L^-T with L n-by-n lower triangular, B m-by-n.
inline void trsm_right_lower_adjoint(fint m, fint n, const double* l, fint ldl, double* b,
                                     fint ldb) {
  const double one = 1.0;
  dtrsm_("R", "L", "T", "N", &m, &n, &one, l, &ldl, b, &ldb, 1, 1, 1, 1);
}

// B = L B with L m-by-m lower triangular, B m-by-n.
inline void trmm_left_lower(fint m, fint n, const double* l, fint ldl, double* b, fint ldb) {
  const double one = 1.0;
  dtrmm_("L", "L", "N", "N", &m, &n, &one, l, &ldl, b, &ldb, 1, 1, 1, 1);
}

// Overwrites the lower triangle of the Cholesky factor L (n-by-n) with
// that of (L L^H)^-1; returns LAPACK's info (0 on success).
inline fint potri_lower(fint n, double* a, fint lda) {
  fint info = 0;
  dpotri_("L", &n, a, &lda, &info, 1);
  return info;
}
inline fint potri_lower(fint n, zcomplex* a, fint lda) {
  fint info = 0;
  zpotri_("L", &n, a, &lda, &info, 1);
  return info;
}

// Overwrites an LU factorization (unit lower L below the diagonal, U on and
// above it, row interchanges `ipiv`, 1-based) of an n-by-n matrix with its
// inverse; `work` holds lwork scalars. Returns LAPACK's info (0 on success).
inline fint getri(fint n, double* a, fint lda, const fint* ipiv, double* work, fint lwork) {
  fint info = 0;
  dgetri_(&n, a, &lda, ipiv, work, &lwork, &info);
  return info;
}
inline fint getri(fint n, zcomplex* a, fint lda, const fint* ipiv, zcomplex* work,
                  fint lwork) {
  fint info = 0;
  zgetri_(&n, a, &lda, ipiv, work, &lwork, &info);
  return info;
}

}  // namespace morvane::blas
