// Numeric factorization of a pattern's working factor with value reuse, the
// log-determinant of a factor, and the process-wide factorization counter.
// Templated on the scalar: double for symmetric matrices, complex128 for
// Hermitian ones (on patterns built with CHOLMOD_COMPLEX). All functions
// require engine_mutex().
#pragma once

#include <cstdint>
#include <string>

#include "cholesky/pattern.h"
#include "common/scalar.h"

namespace morvane::chol {

// True when p.L holds the factorization of these nnz values (factorizing only
// when they differ byte for byte from the cached ones); false with `message`.
template <typename T>
bool ensure_numeric(CholPattern& p, const T* ax, int64_t nnz, std::string& message);

// True when p.L already holds the factorization of exactly these values.
template <typename T>
bool holds_values(const CholPattern& p, const T* ax, int64_t nnz);

// True when every value that enters the matrix (row <= col) is finite.
template <typename T>
bool values_finite(const CholPattern& p, const T* ax);

// log det of the matrix whose numeric factor is F, in any CHOLMOD form; for a
// complex factor the (real) log det of the Hermitian matrix.
double factor_log_determinant(const cholmod_factor* F);

// Pattern lookup plus ensure_numeric; throws std::runtime_error with the
// failing step's message. Caller has started the context.
CholPattern& acquire_factor(const int32_t* ai, const int32_t* aj,
                            const double* ax, int64_t nnz, int64_t n);

// Successful numeric factorizations of the Cholesky engine since load.
int64_t factorization_count();

}  // namespace morvane::chol
