// The steps the float64 LU calls are made of, each reporting failure with
// the code the calls return: a pattern that cannot be found or built and a
// token that names nothing are invalid arguments; failed numeric work is
// internal. Everything but find_pattern requires lu::EngineGuard;
// find_pattern must run before it is taken.
#pragma once

#include <cstdint>

#include "lu/lu_numeric.h"
#include "lu/lu_tokens.h"
#include "lu/prefix.h"
#include "xla/operands.h"

namespace morvane::lu_calls {

using lu::kPrefix;

StatusOr<lu::LuPatternRef> find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t n);

// The factorization of these values, reused when cached.
StatusOr<lu::NumericRef> factorize(lu::LuPattern& p, const double* ax);

// Factorization of these values (reused when cached), then the solve.
Status factor_and_solve(lu::LuPattern& p, const double* ax, bool trans, const double* b,
                        const RhsShape& shape, double* x);

// Factorization of these values (reused when cached), then log |det A|.
Status factor_and_logdet(lu::LuPattern& p, const double* ax, double* out);

// Solve with the factor a token names; b must not have more rows than the
// held matrix, whose extra rows KLU would pass through as if solved.
Status solve_with_token(const int64_t* token, bool trans, const double* b,
                        const RhsShape& shape, double* x);

// log |det A| of the matrix whose factor a token names.
Status logdet_with_token(const int64_t* token, double* out);

}  // namespace morvane::lu_calls
