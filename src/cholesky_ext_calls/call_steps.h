// The Cholesky extension calls: every value dtype (float32, float64,
// complex64, complex128; complex matrices are Hermitian, given by their upper
// triangle), one matrix or a batch of value sets per call. The steps they
// share run under the engine lock (EngineGuard) unless said otherwise.
#pragma once

#include <cstdint>

#include "cholesky/engine_guard.h"
#include "cholesky/numeric.h"
#include "cholesky/prefix.h"
#include "cholesky/symmetry.h"
#include "cholesky/tokens.h"
#include "common/batch.h"
#include "common/scalar.h"
#include "common/token_words.h"
#include "xla/item_failures.h"
#include "xla/operands.h"

namespace morvane::chol_ext {

using chol::kPrefix;

// The relative tolerance of the symmetry check for values of this type
// (cholesky/symmetry.h).
inline double symmetry_rtol(const ValueType& type) {
  return type.single ? chol::kSymmetryRtolSingle : chol::kSymmetryRtolDouble;
}

// The factorization of one value set, once the values are known to make the
// symmetric (Hermitian) matrix CHOLMOD will read; values that are not finite
// are named as the cause instead of a failed positive-definiteness test, and
// a failing column is numbered as the caller numbers A's columns.
template <typename T>
Status factorize_checked(chol::CholPattern& p, const T* ax, double rtol) {
  if (chol::symmetry_plan(p).needed()) {
    MORVANE_RETURN_IF_ERROR(chol::check_symmetric(p, ax, rtol));
  } else if (!chol::holds_values(p, ax) && !chol::values_finite(p, ax)) {
    return kPrefix.invalid("matrix values are not finite")
        .about_matrix(MatrixFailure::kUnfactorable);
  }
  return chol::factorize(p, ax, chol::Columns::kCaller);
}

// Factor tokens of the Cholesky extension calls.
inline StatusOr<TokenOperand> read_tokens(const S32Buffer& token) {
  return morvane::read_tokens(kPrefix, token, "factor token must be int32 (4) or (batch, 4)");
}

// Takes the engine lock and finds the call's pattern, then for each item
// factorizes its value set (T the matrix's scalar; values as widened) and
// runs step(pattern, item); `failures` settles an item that fails.
// Items without data of their own (`items_empty`) run once.
template <typename T, typename Step>
Status for_each_factorized(const CooIndex& index, const MatrixOperand& m, const double* values,
                           const ItemFailures& failures, Step&& step, bool items_empty = false) {
  chol::EngineGuard guard;
  StatusOr<chol::CholPattern*> p = chol::lookup_pattern(index, chol::xtype_of<T>);
  if (!p.ok()) return p.status();
  const double rtol = symmetry_rtol(m.type);
  return for_each_item(items_to_run(m.batch, items_empty), [&](int64_t k) {
    Status s = factorize_checked(**p, as_scalars<T>(values) + k * m.nnz, rtol);
    return failures.settle(s.ok() ? step(**p, k) : std::move(s), k);
  });
}

// Takes the engine lock, then for each token resolves its factor and runs
// step(pattern, held, item); `failures` settles an item that fails. A step
// makes its argument checks (from the pattern) before it reads the factor,
// which is the record of a failed factorization when `usable` says so.
template <typename Step>
Status for_each_token(const TokenOperand& tokens, const ItemFailures& failures, Step&& step) {
  chol::EngineGuard guard;
  return for_each_item(tokens.batch, [&](int64_t k) {
    StatusOr<chol::HeldSlot> held = chol::resolve_token(tokens.words.pair(k));
    if (!held.ok()) return failures.settle(std::move(held).status(), k);
    return failures.settle(step(*held->pattern, *held, k), k);
  });
}

// OK for a factor; for the record of a failed factorization (on_failure=
// "nan") a failure its item answers with NaN.
inline Status usable(const chol::HeldSlot& held) {
  if (!held.failed()) return Status::Ok();
  return kPrefix.internal("factor token names a failed factorization")
      .about_matrix(MatrixFailure::kUnfactorable);
}

// The failures of a token call: a failed factorization's record gives NaN,
// every other failure is an error.
inline ItemFailures token_failures(const TokenOperand& tokens) {
  return ItemFailures(OnFailure::kNan, tokens.batched);
}

}  // namespace morvane::chol_ext
