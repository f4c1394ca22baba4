// The Cholesky extension calls: every value dtype (float32, float64,
// complex64, complex128; complex matrices are Hermitian, given by their upper
// triangle), one matrix or a batch of value sets per call. The steps they
// share run under the engine lock (EngineGuard) unless said otherwise.
#pragma once

#include <cstdint>
#include <string_view>

#include "cholesky/engine_guard.h"
#include "cholesky/numeric.h"
#include "cholesky/prefix.h"
#include "cholesky/tokens.h"
#include "common/batch.h"
#include "common/scalar.h"
#include "common/token_words.h"
#include "xla/operands.h"

namespace morvane::chol_ext {

using chol::kPrefix;

// The factorization of one value set; values that are not finite are named
// as the cause instead of a failed positive-definiteness test.
template <typename T>
Status factorize_finite(chol::CholPattern& p, const T* ax) {
  if (!chol::holds_values(p, ax) && !chol::values_finite(p, ax)) {
    return kPrefix.invalid("matrix values are not finite");
  }
  return chol::factorize(p, ax);
}

inline CooIndex coo_index(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz, int64_t n) {
  return {ai.typed_data(), aj.typed_data(), nnz, n};
}

// Factor tokens of the extension calls: int32 (4) for one, (batch, 4) for a
// batch. Needs no lock.
struct TokenOperand {
  int64_t batch = 1;
  bool batched = false;
};

inline StatusOr<TokenOperand> read_tokens(const S32Buffer& token) {
  const int64_t rank = rank_of(token);
  if ((rank != 1 && rank != 2) || dim(token, rank - 1) != 4) {
    return kPrefix.invalid("factor token must be int32 (4) or (batch, 4)");
  }
  return TokenOperand{rank == 2 ? dim(token, 0) : 1, rank == 2};
}

// A result must be complex exactly when `complex` and hold `need` elements.
inline Status check_value_result(std::string_view name, const AnyResult& r, bool complex,
                                 int64_t need) {
  MORVANE_RETURN_IF_ERROR(check_result_kind(kPrefix, name, r->element_type(), complex));
  return check_result(kPrefix, name, r, need);
}

// Takes the engine lock and finds the call's pattern, then for each item
// factorizes its value set (T the matrix's scalar; values as widened) and
// runs step(pattern, item). Items without data of their own (`items_empty`)
// run once.
template <typename T, typename Step>
Status for_each_factorized(const CooIndex& index, const MatrixOperand& m, const double* values,
                           Step&& step, bool items_empty = false) {
  chol::EngineGuard guard;
  StatusOr<chol::CholPattern*> p = chol::lookup_pattern(index, chol::xtype_of<T>);
  if (!p.ok()) return p.status();
  return for_each_item(items_to_run(m.batch, items_empty), [&](int64_t k) {
    MORVANE_RETURN_IF_ERROR(factorize_finite(**p, as_scalars<T>(values) + k * m.nnz));
    return step(**p, k);
  });
}

// Takes the engine lock, then for each token resolves its slot and runs
// step(pattern, slot, item).
template <typename Step>
Status for_each_token(const TokenWords& words, int64_t batch, Step&& step) {
  chol::EngineGuard guard;
  return for_each_item(batch, [&](int64_t k) {
    StatusOr<chol::HeldSlot> held = chol::resolve_token(words.pair(k));
    if (!held.ok()) return held.status();
    return step(*held->pattern, *held->slot, k);
  });
}

}  // namespace morvane::chol_ext
