// The Cholesky extension calls: every value dtype (float32, float64,
// complex64, complex128; complex matrices are Hermitian, given by their upper
// triangle), one matrix or a batch of value sets per call. The steps they
// share run under the engine lock (EngineGuard) unless said otherwise.
#pragma once

#include <cstdint>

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

// Factor tokens of the Cholesky extension calls.
inline StatusOr<TokenOperand> read_tokens(const S32Buffer& token) {
  return morvane::read_tokens(kPrefix, token, "factor token must be int32 (4) or (batch, 4)");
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
Status for_each_token(const TokenOperand& tokens, Step&& step) {
  chol::EngineGuard guard;
  return for_each_item(tokens.batch, [&](int64_t k) {
    MORVANE_ASSIGN_OR_RETURN(const chol::HeldSlot held, chol::resolve_token(tokens.words.pair(k)));
    return step(*held.pattern, *held.slot, k);
  });
}

}  // namespace morvane::chol_ext
