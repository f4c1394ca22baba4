// logdet_f64, factor_f64 and the calls that use a factor through its token.
#include <vector>

#include "cholesky/engine_guard.h"
#include "cholesky/numeric.h"
#include "cholesky/prefix.h"
#include "cholesky/solve.h"
#include "cholesky/tokens.h"
#include "common/batch.h"
#include "common/message.h"
#include "common/token_words.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/operands.h"

namespace morvane::chol_calls {

namespace {

using chol::CholPattern;
using chol::HeldSlot;
using chol::kPrefix;

// These calls work with real factors only; complex factors, and the
// records of failed factorizations (on_failure="nan"), are the extension
// calls'.
StatusOr<HeldSlot> resolve(const int64_t* words) {
  StatusOr<HeldSlot> held = chol::resolve_token(words);
  if (held.ok() && held->pattern->xtype != CHOLMOD_REAL) {
    return kPrefix.invalid("factor token names a complex factor");
  }
  if (held.ok() && held->failed()) {
    return kPrefix.invalid("factor token names a failed factorization");
  }
  return held;
}

Status logdet_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Result logdet, int64_t n) {
  if (!same_lengths(ai, aj, ax)) return kPrefix.invalid("Ai, Aj, Ax must have the same length");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logdet", logdet, 1));
  chol::EngineGuard guard;
  StatusOr<CholPattern*> p =
      chol::acquire(coo_index(ai, aj, n), ax.typed_data());
  if (!p.ok()) return p.status();
  logdet->typed_data()[0] = (*p)->work().logdet;
  return Status::Ok();
}

Status factor_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, S64Result token, int64_t n) {
  if (!same_lengths(ai, aj, ax)) return kPrefix.invalid("Ai, Aj, Ax must have the same length");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "token", token, 2));
  chol::EngineGuard guard;
  StatusOr<CholPattern*> p =
      chol::lookup_pattern(coo_index(ai, aj, n));
  if (!p.ok()) return p.status();
  int64_t index = 0;
  StatusOr<chol::FactorSlot*> slot = chol::hold_factor(**p, (*p)->work(), ax.typed_data(), index);
  if (!slot.ok()) return slot.status();
  int64_t* out = token->typed_data();
  out[1] = index;
  out[0] = chol::register_pattern(**p);
  return Status::Ok();
}

Status solve_factor_f64(S64Buffer token, F64Buffer b, F64Result x, int64_t mode) {
  auto shape = rhs_shape(b, /*batched=*/false);
  if (!shape) return kPrefix.invalid("b must be 1D or 2D");
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_token(kPrefix, token));
  if (!valid_solve_mode(mode)) return kPrefix.invalid("invalid solve mode");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, shape->block()));

  chol::EngineGuard guard;
  StatusOr<HeldSlot> held = resolve(t.words.pair(0));
  if (!held.ok()) return held.status();
  std::vector<double> scratch;
  return chol::solve_with_factor(held->factor, mode, b.typed_data(),
                                 shape->n, shape->nrhs, x->typed_data(), scratch);
}

Status solve_factor_batched_f64(S64Buffer token, F64Buffer b, F64Result x, int64_t mode) {
  auto shape = rhs_shape(b, /*batched=*/true);
  if (!shape) return kPrefix.invalid("batched b must be 2D or 3D");
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_solve_tokens(kPrefix, token, shape->batch));
  if (!valid_solve_mode(mode)) return kPrefix.invalid("invalid solve mode");
  const int64_t block = shape->block();
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, shape->batch * block));

  chol::EngineGuard guard;
  std::vector<double> scratch;
  return for_each_item(items_to_run(t.batch, !t.batched && block == 0), [&](int64_t k) {
    StatusOr<HeldSlot> held = resolve(t.words.pair(k));
    if (!held.ok()) return held.status();
    return chol::solve_with_factor(held->factor, mode,
                                   b.typed_data() + k * block, shape->n, shape->nrhs,
                                   x->typed_data() + k * block, scratch);
  });
}

Status logdet_factor_f64(S64Buffer token, F64Result logdet) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_token(kPrefix, token));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logdet", logdet, 1));
  chol::EngineGuard guard;
  StatusOr<HeldSlot> held = resolve(t.words.pair(0));
  if (!held.ok()) return held.status();
  logdet->typed_data()[0] = held->logdet;
  return Status::Ok();
}

Status logdet_factor_batched_f64(S64Buffer token, F64Result logdet) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_token_batch(kPrefix, token));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logdet", logdet, t.batch));
  chol::EngineGuard guard;
  return for_each_item(t.batch, [&](int64_t k) {
    StatusOr<HeldSlot> held = resolve(t.words.pair(k));
    if (!held.ok()) return held.status();
    logdet->typed_data()[k] = held->logdet;
    return Status::Ok();
  });
}

}  // namespace
}  // namespace morvane::chol_calls

MORVANE_DEFINE_ENTRY(logdet_f64, chol_calls::logdet_f64,
                     coo_to_f64(), chol::kPrefix)
MORVANE_DEFINE_ENTRY(factor_f64, chol_calls::factor_f64,
                     coo_to_token(), chol::kPrefix)
MORVANE_DEFINE_ENTRY(solve_factor_f64, chol_calls::solve_factor_f64,
                     token_rhs_to_x().Attr<int64_t>("mode"), chol::kPrefix)
MORVANE_DEFINE_ENTRY(solve_factor_batched_f64, chol_calls::solve_factor_batched_f64,
                     token_rhs_to_x().Attr<int64_t>("mode"), chol::kPrefix)
MORVANE_DEFINE_ENTRY(logdet_factor_f64, chol_calls::logdet_factor_f64,
                     token_to_logdet(), chol::kPrefix)
MORVANE_DEFINE_ENTRY(logdet_factor_batched_f64, chol_calls::logdet_factor_batched_f64,
                     token_to_logdet(), chol::kPrefix)
