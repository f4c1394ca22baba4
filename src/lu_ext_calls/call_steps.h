// Steps the LU extension calls share. find_pattern runs before
// lu_compute_mutex() is taken, everything else under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/ext_operands.h"
#include "common/scalar.h"
#include "lu/klu_scalar.h"
#include "lu/lu_numeric.h"
#include "lu/lu_solve.h"
#include "lu/lu_tokens.h"

namespace morvane::lu_ext {

Status find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz, int64_t n,
                    lu::LuPatternRef& out);

// `trans` as a system, or nullopt outside 0..2.
std::optional<lu::Trans> read_trans(int64_t trans);

enum class Method { kAuto = 0, kKlu = 1, kUmfpack = 2 };

// `method` as a method, or nullopt outside 0..2.
std::optional<Method> read_method(int64_t method);

// INVALID_ARGUMENT naming the accepted codes of trans or method.
ffi::Error bad_code(std::string_view name);

// How the extension calls use the numeric cache: the engine of `method`
// ("auto" the pattern's choice, or for values with weak diagonals the rule of
// NumericPolicy::auto_choice), the column-ordered variants for such values,
// lu_api_cache_limit entries, hits refreshed,
// new values refactoring the oldest entry once the cache is full.
lu::NumericPolicy policy_for(const lu::LuPattern& p, Method method);

// The factorization of one value set of scalar T, cached or computed.
template <typename T>
Status factorize(lu::LuPattern& p, const T* ax, Method method, lu::NumericRef& out) {
  return lu::get_lu_numeric(p, ax, policy_for(p, method), out);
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
Status resolve_token(const int32_t* halves, lu::HeldRef& out);

}  // namespace morvane::lu_ext
