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
#include "cholesky/tokens.h"
#include "common/batch.h"
#include "common/scalar.h"
#include "common/token_words.h"
#include "threads/worker_pool.h"
#include "xla/operands.h"

namespace morvane::chol_ext {

using chol::kPrefix;

// The factorization of one value set; values that are not finite are named
// as the cause instead of a failed positive-definiteness test.
template <typename T>
Status factorize_finite(const chol::CholPattern& p, chol::WorkingFactor& w, const T* ax) {
  if (!chol::holds_values(p, w, ax) && !chol::values_finite(p, ax)) {
    return kPrefix.invalid("matrix values are not finite");
  }
  return chol::factorize(p, w, ax);
}

// Factor tokens of the Cholesky extension calls.
inline StatusOr<TokenOperand> read_tokens(const S32Buffer& token) {
  return morvane::read_tokens(kPrefix, token, "factor token must be int32 (4) or (batch, 4)");
}

// Shares the engine and finds the call's pattern, then for each item runs
// step(pattern, working factor, item) with a working factor borrowed for
// the item's run of equal value sets (T the matrix's scalar; values as
// widened). Items without data of their own (`items_empty`) run once. The
// lowest failing item's status is returned; every item before it has been
// written.
template <typename T, typename Step>
Status for_each_borrowed(const CooIndex& index, const MatrixOperand& m, const double* values,
                         Step&& step, bool items_empty = false) {
  chol::SharedEngineGuard guard;
  MORVANE_ASSIGN_OR_RETURN(chol::CholPattern* const p,
                           chol::lookup_pattern(index, chol::xtype_of<T>));
  const T* first = as_scalars<T>(values);
  const ItemRuns runs(first, sizeof(T) * static_cast<size_t>(m.nnz),
                      items_to_run(m.batch, items_empty));
  return threads::run_units(runs.units(), [&](int64_t u) -> Status {
    const int64_t begin = runs.begin(u);
    MORVANE_ASSIGN_OR_RETURN(auto w, chol::lend_factor(*p, first + begin * m.nnz));
    for (int64_t k = begin; k < runs.end(u); ++k) MORVANE_RETURN_IF_ERROR(step(*p, *w, k));
    return Status::Ok();
  });
}

// for_each_borrowed with each item's value set factorized (or found in the
// working factor) before its step.
template <typename T, typename Step>
Status for_each_factorized(const CooIndex& index, const MatrixOperand& m, const double* values,
                           Step&& step, bool items_empty = false) {
  return for_each_borrowed<T>(
      index, m, values,
      [&](chol::CholPattern& p, chol::WorkingFactor& w, int64_t k) -> Status {
        MORVANE_RETURN_IF_ERROR(factorize_finite(p, w, as_scalars<T>(values) + k * m.nnz));
        return step(p, w, k);
      },
      items_empty);
}

// Shares the engine, then for each token resolves its slot and runs
// step(pattern, slot, item), items spread over the worker pool.
template <typename Step>
Status for_each_token(const TokenOperand& tokens, Step&& step) {
  chol::SharedEngineGuard guard;
  return threads::run_units(tokens.batch, [&](int64_t k) -> Status {
    MORVANE_ASSIGN_OR_RETURN(const chol::HeldSlot held, chol::resolve_token(tokens.words.pair(k)));
    return step(*held.pattern, *held.slot, k);
  });
}

}  // namespace morvane::chol_ext
