// Steps the LDL^T extension calls share; all run under the MUMPS engine
// lock (mumps::engine_mutex()), which every call holds from its pattern
// lookup to its last result write.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/ext_operands.h"
#include "mumps/mumps_numeric.h"
#include "mumps/mumps_tokens.h"

namespace morvane::mumps_ext {

Status find_pattern(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz, int64_t n,
                    mumps::PatternRef& out);

// Solves with a factorization of scalar T: b and x row-major (n, cols)
// doubles or complex pairs; a complex right-hand side of a real
// factorization arrives as a real one with twice the columns.
template <typename T>
Status solve_item(const mumps::Factorization& f, const double* b, int64_t n, int64_t cols,
                  double* x) {
  return mumps::solve_with(f, as_scalars<T>(b), n, cols, as_scalars<T>(x));
}

// The counts as int32; INVALID_ARGUMENT for a complex factorization, which
// has no inertia.
Status write_inertia(const mumps::Factorization& f, int64_t n, int32_t* counts);

// Token operands: (4) for one factor, (batch, 4) for one per item.
std::optional<int64_t> token_batch(const S32Buffer& token);

// The held factor an int32[4] token names; INVALID_ARGUMENT for an empty,
// foreign or stale one.
Status resolve_token(const int32_t* halves, mumps::HeldFactor& out);

// INVALID_ARGUMENT unless a result of this dtype fits the factorization's
// scalar.
Status check_kind(std::string_view name, bool complex, ffi::DataType result);

}  // namespace morvane::mumps_ext
