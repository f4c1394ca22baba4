// Steps the LU extension calls share. find_pattern runs before
// lu_compute_mutex() is taken, everything else under it.
#pragma once

#include <cstdint>

#include "common/ext_operands.h"
#include "common/scalar.h"
#include "lu/klu_scalar.h"
#include "lu/lu_numeric.h"
#include "lu/lu_tokens.h"

namespace morvane::lu_ext {

Status find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz, int64_t n,
                    lu::KluPatternRef& out);

// `trans` as a system, or nullopt outside 0..2.
std::optional<lu::Trans> read_trans(int64_t trans);

// The factorization of one value set of scalar T, cached or computed, with
// the pattern's cache bounded as the extension calls keep it.
template <typename T>
Status factorize(lu::KluPattern& p, const T* ax, lu::KluHolderRef& out) {
  return lu::get_lu_numeric(p, ax, lu::lu_api_cache_limit.load(), out);
}

// Solves with a factorization of scalar T. A complex right-hand side of a
// real factorization arrives as a real one with twice the columns: (n, k)
// complex numbers are (n, 2k) doubles, row-major, and every system is
// real-linear.
template <typename T>
Status solve_item(const lu::KluPattern& p, const lu::KluNumericHolder& h, lu::Trans trans,
                  const double* b, int64_t n, int64_t cols, double* x);

// Writes sign and log |det A| of one factorization (sign as 1 or 2 doubles
// for a real or complex factorization); INTERNAL "matrix is singular" when
// log |det A| is not finite.
Status write_slogdet(const lu::KluPattern& p, const lu::KluNumericHolder& h, double* sign,
                     double* logabsdet);

// The held factor an int32[4] token names; INVALID_ARGUMENT for an empty or
// stale one.
Status resolve_token(const int32_t* halves, lu::KluHeldRef& out);

}  // namespace morvane::lu_ext
