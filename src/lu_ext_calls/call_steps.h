// The LU extension calls: every value dtype (float32, float64, complex64,
// complex128), one matrix or a batch of value sets per call (Ax of shape
// (nnz) or (batch, nnz)), and factor tokens as int32[4] ((batch, 4) for a
// batch). `trans` is 0 (A), 1 (A^T) or 2 (A^H); `method` is 0 (the pattern's
// automatic choice), 1 (KLU) or 2 (UMFPACK). Argument checks report as
// "morvane(lu): ", engine failures name their engine.
//
// The steps the calls share: find_pattern runs before lu_compute_mutex() is
// taken, everything else under it.
#pragma once

#include <cstdint>

#include "common/message.h"
#include "common/scalar.h"
#include "common/status.h"
#include "lu/klu_scalar.h"
#include "lu/lu_numeric.h"
#include "lu/lu_solve.h"
#include "lu/lu_tokens.h"
#include "xla/operands.h"

namespace morvane::lu_ext {

inline constexpr Prefix kPrefix{"morvane(lu): "};

StatusOr<lu::LuPatternRef> find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz,
                                        int64_t n);

// `trans` as a system; INVALID_ARGUMENT "trans must be 0, 1 or 2" outside.
StatusOr<lu::Trans> read_trans(int64_t trans);

enum class Method { kAuto = 0, kKlu = 1, kUmfpack = 2 };

// `method` as a method; INVALID_ARGUMENT "method must be 0, 1 or 2" outside.
StatusOr<Method> read_method(int64_t method);

// How the extension calls use the numeric cache: the engine of `method`
// ("auto" the pattern's choice), lu_api_cache_limit entries, hits refreshed,
// new values refactoring the oldest entry once the cache is full.
lu::NumericPolicy policy_for(const lu::LuPattern& p, Method method);

// The factorization of one value set of scalar T, cached or computed.
template <typename T>
StatusOr<lu::NumericRef> factorize(lu::LuPattern& p, const T* ax, Method method) {
  lu::NumericRef out;
  MORVANE_RETURN_IF_ERROR(lu::get_lu_numeric(p, ax, policy_for(p, method), out));
  return out;
}

// Solves with a factorization of scalar T. A complex right-hand side of a
// real factorization arrives as a real one with twice the columns: (n, k)
// complex numbers are (n, 2k) doubles, row-major, and every system is
// real-linear.
template <typename T>
Status solve_item(const lu::LuPattern& p, const lu::NumericHolder& h, lu::Trans trans,
                  const double* b, int64_t n, int64_t cols, double* x) {
  return lu::solve_with(p, h, trans, as_scalars<T>(b), n, cols, as_scalars<T>(x));
}

// Writes sign and log |det A| of one factorization (sign as 1 or 2 doubles
// for a real or complex factorization); INTERNAL "<engine> matrix is
// singular" when log |det A| is not finite.
Status write_slogdet(const lu::LuPattern& p, const lu::NumericHolder& h, double* sign,
                     double* logabsdet);

// The held factor an int32[4] token names; INVALID_ARGUMENT for an empty or
// stale one.
StatusOr<lu::HeldFactor> resolve_token(const int32_t* halves);

}  // namespace morvane::lu_ext
