// Numeric factorization of a pattern's working factor with value reuse, the
// log-determinant of a factor, and the process-wide factorization counter.
// Templated on the scalar: double for symmetric matrices, complex128 for
// Hermitian ones (on patterns built with CHOLMOD_COMPLEX). All functions
// require engine_lock(); a working factor is used by one thread at a time
// (borrowed with lend_factor, or the pattern's first one under the engine
// lock held exclusively).
#pragma once

#include <cstdint>

#include "cholesky/pattern.h"
#include "common/scalar.h"
#include "common/status.h"

namespace morvane::chol {

// How "failure at column j" numbers j: CHOLMOD's own numbering of the
// permuted matrix P A P' (the float64 calls' messages), or the caller's
// numbering of A (the extension calls'), through the factor's permutation.
enum class Columns { kPermuted, kCaller };

// Makes w.L the factorization of these p.nnz() values, factorizing only when
// they differ byte for byte from the ones w holds. Every failure is INTERNAL
// ("matrix is not positive definite (failure at column j)", marked as
// MatrixFailure::kUnfactorable, "out of memory", or CHOLMOD's status).
template <typename T>
Status factorize(const CholPattern& p, WorkingFactor& w, const T* ax,
                 Columns columns = Columns::kPermuted);

// The pattern, then the numeric factorization of these values in its first
// working factor (the float64 calls, under the engine lock held
// exclusively).
template <typename T>
StatusOr<CholPattern*> acquire(const CooIndex& coo, const T* ax) {
  StatusOr<CholPattern*> p = lookup_pattern(coo, xtype_of<T>);
  if (p.ok()) MORVANE_RETURN_IF_ERROR(factorize(**p, (*p)->work(), ax));
  return p;
}

// True when w.L already holds the factorization of exactly these values.
template <typename T>
bool holds_values(const CholPattern& p, const WorkingFactor& w, const T* ax);

// True when every value that enters the matrix (row <= col) is finite.
template <typename T>
bool values_finite(const CholPattern& p, const T* ax);

// log det of the matrix whose numeric factor is F, in any CHOLMOD form; for a
// complex factor the (real) log det of the Hermitian matrix.
double factor_log_determinant(const cholmod_factor* F);

// Successful numeric factorizations of the Cholesky engine since load.
int64_t factorizations_made();

}  // namespace morvane::chol
