// The Cholesky extension calls: every value dtype (float32, float64,
// complex64, complex128; complex matrices are Hermitian, given by their upper
// triangle), one matrix or a batch of value sets per call. They share the
// engine with each other (SharedEngineGuard): each computation borrows a
// working factor of its pattern, and the items of a batch are spread over
// the worker pool (threads/worker_pool.h), so a step may run on any thread,
// at the same time as other items' steps: it writes only its item's part of
// the results and keeps its scratch to itself.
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
#include "threads/worker_pool.h"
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
Status factorize_checked(const chol::CholPattern& p, chol::WorkingFactor& w, const T* ax,
                         double rtol) {
  if (chol::symmetry_plan(p).needed()) {
    MORVANE_RETURN_IF_ERROR(chol::check_symmetric(p, ax, rtol));
  } else if (!chol::holds_values(p, w, ax) && !chol::values_finite(p, ax)) {
    return kPrefix.invalid("matrix values are not finite")
        .about_matrix(MatrixFailure::kUnfactorable);
  }
  return chol::factorize(p, w, ax, chol::Columns::kCaller);
}

// Factor tokens of the Cholesky extension calls.
inline StatusOr<TokenOperand> read_tokens(const S32Buffer& token) {
  return morvane::read_tokens(kPrefix, token, "factor token must be int32 (4) or (batch, 4)");
}

// Shares the engine and finds the call's pattern, then for each item runs
// step(pattern, working factor, item) with a working factor borrowed for
// the item's run of equal value sets (T the matrix's scalar; values as
// widened); `failures` settles an item that fails (with on_failure="nan" a
// matrix failure fills the item's results and the run goes on). Items
// without data of their own (`items_empty`) run once. The lowest failing
// item's status is returned; every item before it has been written.
template <typename T, typename Step>
Status for_each_borrowed(const CooIndex& index, const MatrixOperand& m, const double* values,
                         const ItemFailures& failures, Step&& step, bool items_empty = false) {
  chol::SharedEngineGuard guard;
  MORVANE_ASSIGN_OR_RETURN(chol::CholPattern* const p,
                           chol::lookup_pattern(index, chol::xtype_of<T>));
  const T* first = as_scalars<T>(values);
  const ItemRuns runs(first, sizeof(T) * static_cast<size_t>(m.nnz),
                      items_to_run(m.batch, items_empty));
  return threads::run_units(runs.units(), [&](int64_t u) -> Status {
    const int64_t begin = runs.begin(u);
    auto w = chol::lend_factor(*p, first + begin * m.nnz);
    if (!w.ok()) return failures.settle(std::move(w).status(), begin);
    for (int64_t k = begin; k < runs.end(u); ++k) {
      MORVANE_RETURN_IF_ERROR(failures.settle(step(*p, **w, k), k));
    }
    return Status::Ok();
  });
}

// for_each_borrowed with each item's value set checked for symmetry and
// factorized (or found in the working factor) before its step.
template <typename T, typename Step>
Status for_each_factorized(const CooIndex& index, const MatrixOperand& m, const double* values,
                           const ItemFailures& failures, Step&& step, bool items_empty = false) {
  const double rtol = symmetry_rtol(m.type);
  return for_each_borrowed<T>(
      index, m, values, failures,
      [&](chol::CholPattern& p, chol::WorkingFactor& w, int64_t k) -> Status {
        MORVANE_RETURN_IF_ERROR(
            factorize_checked(p, w, as_scalars<T>(values) + k * m.nnz, rtol));
        return step(p, w, k);
      },
      items_empty);
}

// Shares the engine, then for each token resolves its factor and runs
// step(pattern, held, item), items spread over the worker pool; `failures`
// settles an item that fails. A step makes its argument checks (from the
// pattern) before it reads the factor, which is the record of a failed
// factorization when `usable` says so.
template <typename Step>
Status for_each_token(const TokenOperand& tokens, const ItemFailures& failures, Step&& step) {
  chol::SharedEngineGuard guard;
  return threads::run_units(tokens.batch, [&](int64_t k) -> Status {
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
