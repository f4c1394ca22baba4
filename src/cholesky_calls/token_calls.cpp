// logdet_f64, factor_f64 and the calls that use a factor through its token.
#include <vector>

#include "cholesky/engine_ops.h"
#include "cholesky/solve.h"
#include "cholesky/tokens.h"
#include "cholesky/engine_guard.h"
#include "cholesky/prefix.h"
#include "common/message.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/operands.h"
#include "common/token_words.h"
#include "common/batch.h"

namespace morvane::chol_calls {

using chol::CholPattern;
using chol::FactorSlot;

namespace {

// These calls work with real factors only; complex factors are issued by
// the extension calls.
Status resolve(const int64_t* words, CholPattern** pattern, FactorSlot*& slot) {
  std::string message;
  CholPattern* p = nullptr;
  slot = chol::resolve_token(words, &p, message);
  if (slot == nullptr) return Status::Invalid(std::move(message));
  if (p->xtype != CHOLMOD_REAL) {
    slot = nullptr;
    return Status::Invalid("morvane: factor token names a complex factor");
  }
  if (pattern != nullptr) *pattern = p;
  return Status::Ok();
}

ffi::Error logdet_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                      F64Result logdet, int64_t n) {
  if (!same_lengths(ai, aj, ax)) {
    return invalid_argument("morvane: Ai, Aj, Ax must have the same length");
  }
  if (auto err = check_result(chol::kPrefix, "logdet", logdet, 1)) return std::move(*err);
  chol::EngineGuard guard;
  CholPattern* p = nullptr;
  Status s = chol::acquire({ai.typed_data(), aj.typed_data(), element_count(ai), n}, ax.typed_data(), p);
  if (s.ok()) logdet->typed_data()[0] = p->logdet;
  return to_ffi_error(std::move(s));
}

ffi::Error factor_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                      S64Result token, int64_t n) {
  if (!same_lengths(ai, aj, ax)) {
    return invalid_argument("morvane: Ai, Aj, Ax must have the same length");
  }
  if (auto err = check_result(chol::kPrefix, "token", token, 2)) return std::move(*err);
  chol::EngineGuard guard;
  CholPattern* p = nullptr;
  Status s = chol::lookup_pattern({ai.typed_data(), aj.typed_data(), element_count(ai), n}, p);
  if (!s.ok()) return to_ffi_error(std::move(s));
  std::string message;
  FactorSlot* slot = chol::hold_factor(*p, ax.typed_data(), p->nnz(), message);
  if (slot == nullptr) return internal_error(std::move(message));
  int64_t* out = token->typed_data();
  out[1] = static_cast<int64_t>(slot - p->slots.data());
  out[0] = chol::register_pattern(*p);
  return ffi::Error::Success();
}

ffi::Error solve_factor_f64(S64Buffer token, F64Buffer b, F64Result x,
                            int64_t mode) {
  auto shape = rhs_shape(b, /*batched=*/false);
  if (!shape) return invalid_argument("morvane: b must be 1D or 2D");
  if (!is_single_token(token)) return invalid_argument("morvane: factor token must be int64[2]");
  if (!valid_solve_mode(mode)) return invalid_argument("morvane: invalid solve mode");
  if (auto err = check_result(chol::kPrefix, "x", x, shape->block())) return std::move(*err);
  const int64_t words[2] = {token.typed_data()[0], token.typed_data()[1]};

  chol::EngineGuard guard;
  CholPattern* p = nullptr;
  FactorSlot* slot = nullptr;
  Status s = resolve(words, &p, slot);
  std::vector<double> scratch;
  if (s.ok()) {
    s = chol::solve_with_factor(*p, slot->factor.get(), mode, b.typed_data(), shape->n,
                                shape->nrhs, x->typed_data(), scratch);
  }
  return to_ffi_error(std::move(s));
}

ffi::Error solve_factor_batched_f64(S64Buffer token, F64Buffer b, F64Result x,
                                    int64_t mode) {
  auto shape = rhs_shape(b, /*batched=*/true);
  if (!shape) return invalid_argument("morvane: batched b must be 2D or 3D");
  bool per_item = rank_of(token) == 2 && dim(token, 0) == shape->batch && dim(token, 1) == 2;
  bool shared = rank_of(token) == 1 && dim(token, 0) == 2;
  if (!per_item && !shared) {
    return invalid_argument("morvane: token must be int64[2] or (batch, 2) matching b");
  }
  if (!valid_solve_mode(mode)) return invalid_argument("morvane: invalid solve mode");
  const int64_t block = shape->block();
  if (auto err = check_result(chol::kPrefix, "x", x, shape->batch * block)) return std::move(*err);
  TokenWords words(token.typed_data(), shared ? 1 : shape->batch);

  chol::EngineGuard guard;
  std::vector<double> scratch;
  return to_ffi_error(for_each_item(items_to_run(shape->batch, shared && block == 0), [&](int64_t k) {
    CholPattern* p = nullptr;
    FactorSlot* slot = nullptr;
    Status step = resolve(words.pair(k), &p, slot);
    if (!step.ok()) return step;
    return chol::solve_with_factor(*p, slot->factor.get(), mode, b.typed_data() + k * block,
                                   shape->n, shape->nrhs, x->typed_data() + k * block,
                                   scratch);
  }));
}

ffi::Error logdet_factor_f64(S64Buffer token, F64Result logdet) {
  if (!is_single_token(token)) return invalid_argument("morvane: factor token must be int64[2]");
  if (auto err = check_result(chol::kPrefix, "logdet", logdet, 1)) return std::move(*err);
  const int64_t words[2] = {token.typed_data()[0], token.typed_data()[1]};
  chol::EngineGuard guard;
  FactorSlot* slot = nullptr;
  Status s = resolve(words, nullptr, slot);
  if (s.ok()) logdet->typed_data()[0] = slot->logdet;
  return to_ffi_error(std::move(s));
}

ffi::Error logdet_factor_batched_f64(S64Buffer token, F64Result logdet) {
  if (rank_of(token) != 2 || dim(token, 1) != 2) {
    return invalid_argument("morvane: batched token must be (batch, 2)");
  }
  const int64_t batch = dim(token, 0);
  if (auto err = check_result(chol::kPrefix, "logdet", logdet, batch)) return std::move(*err);
  TokenWords words(token.typed_data(), batch);
  chol::EngineGuard guard;
  return to_ffi_error(for_each_item(batch, [&](int64_t k) {
    FactorSlot* slot = nullptr;
    Status step = resolve(words.pair(k), nullptr, slot);
    if (step.ok()) logdet->typed_data()[k] = slot->logdet;
    return step;
  }));
}

}  // namespace
}  // namespace morvane::chol_calls

MORVANE_DEFINE_ENTRY(logdet_f64, chol_calls::logdet_f64,
                     coo_operands().Ret<F64Buffer>().Attr<int64_t>("n"),
                     chol::kPrefix)
MORVANE_DEFINE_ENTRY(factor_f64, chol_calls::factor_f64,
                     coo_operands().Ret<S64Buffer>().Attr<int64_t>("n"),
                     chol::kPrefix)
MORVANE_DEFINE_ENTRY(solve_factor_f64, chol_calls::solve_factor_f64,
                     token_rhs_to_x().Attr<int64_t>("mode"), chol::kPrefix)
MORVANE_DEFINE_ENTRY(solve_factor_batched_f64, chol_calls::solve_factor_batched_f64,
                     token_rhs_to_x().Attr<int64_t>("mode"), chol::kPrefix)
MORVANE_DEFINE_ENTRY(logdet_factor_f64, chol_calls::logdet_factor_f64,
                     token_to_logdet(), chol::kPrefix)
MORVANE_DEFINE_ENTRY(logdet_factor_batched_f64, chol_calls::logdet_factor_batched_f64,
                     token_to_logdet(), chol::kPrefix)
