// Numeric factorization of a pattern's working factor with value reuse, the
// log-determinant of a factor, and the process-wide factorization counter.
// All functions require engine_mutex().
#pragma once

#include <cstdint>
#include <string>

#include "cholesky/pattern.h"

namespace morvane::chol {

// True when p.L holds the factorization of these nnz values (factorizing only
// when they differ byte for byte from the cached ones); false with `message`.
bool ensure_numeric(CholPattern& p, const double* ax, int64_t nnz,
                    std::string& message);

// log det of the matrix whose numeric factor is F, in any CHOLMOD form.
double factor_log_determinant(const cholmod_factor* F);

// Pattern lookup plus ensure_numeric; throws std::runtime_error with the
// failing step's message. Caller has started the context.
CholPattern& acquire_factor(const int32_t* ai, const int32_t* aj,
                            const double* ax, int64_t nnz, int64_t n);

// Successful numeric factorizations of the Cholesky engine since load.
int64_t factorization_count();

}  // namespace morvane::chol
