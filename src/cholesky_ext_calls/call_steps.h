// The Cholesky extension calls: every value dtype (float32, float64,
// complex64, complex128; complex matrices are Hermitian, given by their upper
// triangle), one matrix or a batch of value sets per call. The steps they
// share run under the engine lock (EngineGuard) unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cholesky/engine_guard.h"
#include "cholesky/engine_ops.h"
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
  if (!chol::holds_values(p, ax, p.nnz()) && !chol::values_finite(p, ax)) {
    return Status::Invalid("morvane: matrix values are not finite");
  }
  return chol::factorize(p, ax);
}

inline chol::CooIndex coo_index(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz,
                                int64_t n) {
  return {ai.typed_data(), aj.typed_data(), nnz, n};
}

// The slot a token names and its pattern.
inline Status resolve_slot(const int64_t* words, chol::CholPattern*& p,
                           chol::FactorSlot*& slot) {
  std::string message;
  slot = chol::resolve_token(words, &p, message);
  return slot ? Status::Ok() : Status::Invalid(std::move(message));
}

// Factor tokens of the extension calls: int32 (4) for one, (batch, 4) for a
// batch. Needs no lock.
struct TokenOperand {
  int64_t batch = 1;
  bool batched = false;
};

inline std::optional<ffi::Error> read_tokens(const S32Buffer& token, TokenOperand& out) {
  const int64_t rank = rank_of(token);
  if ((rank != 1 && rank != 2) || dim(token, rank - 1) != 4) {
    return invalid_argument("morvane: factor token must be int32 (4) or (batch, 4)");
  }
  out.batched = rank == 2;
  out.batch = out.batched ? dim(token, 0) : 1;
  return std::nullopt;
}

// A result must be complex exactly when `complex` and hold `need` elements.
inline std::optional<ffi::Error> check_value_result(std::string_view name, const AnyResult& r,
                                                    bool complex, int64_t need) {
  if (auto err = check_result_kind(kPrefix, name, r->element_type(), complex)) return err;
  return check_result(kPrefix, name, r, need);
}

// Takes the engine lock and finds the call's pattern, then for each item
// factorizes its value set (T the matrix's scalar; values as widened) and
// runs step(pattern, item). Items without data of their own (`items_empty`)
// run once.
template <typename T, typename Step>
Status for_each_factorized(const chol::CooIndex& index, const MatrixOperand& m,
                           const double* values, Step&& step, bool items_empty = false) {
  chol::EngineGuard guard;
  chol::CholPattern* p = nullptr;
  Status s = chol::lookup_pattern(index, p, chol::xtype_of<T>);
  if (!s.ok()) return s;
  return for_each_item(items_to_run(m.batch, items_empty), [&](int64_t k) {
    Status item = factorize_finite(*p, as_scalars<T>(values) + k * m.nnz);
    return item.ok() ? step(*p, k) : item;
  });
}

// Takes the engine lock, then for each token resolves its slot and runs
// step(pattern, slot, item).
template <typename Step>
Status for_each_token(const TokenWords& words, int64_t batch, Step&& step) {
  chol::EngineGuard guard;
  return for_each_item(batch, [&](int64_t k) {
    chol::CholPattern* p = nullptr;
    chol::FactorSlot* slot = nullptr;
    Status item = resolve_slot(words.pair(k), p, slot);
    return item.ok() ? step(*p, *slot, k) : item;
  });
}

}  // namespace morvane::chol_ext
