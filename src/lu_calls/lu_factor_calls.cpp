// lu_factor_f64 and the solves through a factor token.
#include <mutex>

#include "common/batch.h"
#include "common/token_words.h"
#include "lu/engine_guard.h"
#include "lu_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::lu_calls {

namespace {

Status lu_factor_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, S64Result token, int64_t n) {
  if (!same_lengths(ai, aj, ax)) return kPrefix.invalid("Ai, Aj, Ax must have the same length");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "token", token, 2));

  StatusOr<lu::LuPatternRef> p = find_pattern(ai, aj, n);
  if (!p.ok()) return p.status();
  lu::EngineGuard lock;
  StatusOr<lu::NumericRef> holder = factorize(**p, ax.typed_data());
  if (!holder.ok()) return holder.status();
  // The id is taken only now, so failed calls consume none.
  int64_t* out = token->typed_data();
  out[0] = lu::hold_lu_factor(*p, std::move(*holder));
  out[1] = 0;
  return Status::Ok();
}

Status lu_solve_factor_f64(S64Buffer token, F64Buffer b, F64Result x, int64_t trans) {
  auto shape = rhs_shape(b, /*batched=*/false);
  if (!shape) return kPrefix.invalid("b must be 1D or 2D");
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_token(kPrefix, token));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, shape->block()));

  lu::EngineGuard lock;
  return solve_with_token(t.words.pair(0), trans != 0, b.typed_data(), *shape, x->typed_data());
}

Status lu_solve_factor_batched_f64(S64Buffer token, F64Buffer b, F64Result x, int64_t trans) {
  auto shape = rhs_shape(b, /*batched=*/true);
  if (!shape) return kPrefix.invalid("batched b must be 2D or 3D");
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_solve_tokens(kPrefix, token, shape->batch));
  const int64_t block = shape->block();
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, shape->batch * block));

  lu::EngineGuard lock;
  return for_each_item(items_to_run(t.batch, !t.batched && block == 0), [&](int64_t k) {
    return solve_with_token(t.words.pair(k), trans != 0, b.typed_data() + k * block, *shape,
                            x->typed_data() + k * block);
  });
}

}  // namespace
}  // namespace morvane::lu_calls

MORVANE_DEFINE_ENTRY(lu_factor_f64, lu_calls::lu_factor_f64,
                     coo_to_token(), lu::kPrefix)
MORVANE_DEFINE_ENTRY(lu_solve_factor_f64, lu_calls::lu_solve_factor_f64,
                     token_rhs_to_x().Attr<int64_t>("trans"), lu::kPrefix)
MORVANE_DEFINE_ENTRY(lu_solve_factor_batched_f64, lu_calls::lu_solve_factor_batched_f64,
                     token_rhs_to_x().Attr<int64_t>("trans"), lu::kPrefix)
