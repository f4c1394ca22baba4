// lu_factor_f64 and the solves through a factor token.
#include <mutex>

#include "common/token_words.h"
#include "common/batch.h"
#include "lu_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::lu_calls {

namespace {

ffi::Error lu_factor_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                         S64Result token, int64_t n) {
  if (!same_lengths(ai, aj, ax)) {
    return invalid_argument("morvane(klu): Ai, Aj, Ax must have the same length");
  }
  if (auto err = check_result(kPrefix, "token", token, 2)) return std::move(*err);

  lu::LuPatternRef p;
  Status s = find_pattern(ai, aj, n, p);
  if (!s.ok()) return to_ffi_error(std::move(s));
  std::lock_guard<std::mutex> lock(lu::lu_compute_mutex());
  lu::NumericRef holder;
  s = factorize(*p, ax.typed_data(), holder);
  if (!s.ok()) return to_ffi_error(std::move(s));
  // The id is taken only now, so failed calls consume none.
  int64_t* out = token->typed_data();
  out[0] = lu::hold_lu_factor(p, std::move(holder));
  out[1] = 0;
  return ffi::Error::Success();
}

ffi::Error lu_solve_factor_f64(S64Buffer token, F64Buffer b, F64Result x,
                               int64_t trans) {
  auto shape = rhs_shape(b, /*batched=*/false);
  if (!shape) return invalid_argument("morvane(klu): b must be 1D or 2D");
  if (!is_single_token(token)) {
    return invalid_argument("morvane(klu): factor token must be int64[2]");
  }
  if (auto err = check_result(kPrefix, "x", x, shape->block())) return std::move(*err);
  const int64_t words[2] = {token.typed_data()[0], token.typed_data()[1]};

  std::lock_guard<std::mutex> lock(lu::lu_compute_mutex());
  return to_ffi_error(
      solve_with_token(words, trans != 0, b.typed_data(), *shape, x->typed_data()));
}

ffi::Error lu_solve_factor_batched_f64(S64Buffer token, F64Buffer b,
                                       F64Result x, int64_t trans) {
  auto shape = rhs_shape(b, /*batched=*/true);
  if (!shape) return invalid_argument("morvane(klu): batched b must be 2D or 3D");
  bool per_item = rank_of(token) == 2 && dim(token, 0) == shape->batch && dim(token, 1) == 2;
  bool shared = rank_of(token) == 1 && dim(token, 0) == 2;
  if (!per_item && !shared) {
    return invalid_argument("morvane(klu): token must be int64[2] or (batch, 2) matching b");
  }
  const int64_t block = shape->block();
  if (auto err = check_result(kPrefix, "x", x, shape->batch * block)) return std::move(*err);
  TokenWords words(token.typed_data(), shared ? 1 : shape->batch);

  std::lock_guard<std::mutex> lock(lu::lu_compute_mutex());
  return to_ffi_error(for_each_item(items_to_run(shape->batch, shared && block == 0), [&](int64_t k) {
    return solve_with_token(words.pair(k), trans != 0, b.typed_data() + k * block, *shape,
                            x->typed_data() + k * block);
  }));
}

}  // namespace
}  // namespace morvane::lu_calls

MORVANE_DEFINE_ENTRY(lu_factor_f64, lu_calls::lu_factor_f64,
                     coo_operands().Ret<S64Buffer>().Attr<int64_t>("n"),
                     lu::kPrefix)
MORVANE_DEFINE_ENTRY(lu_solve_factor_f64, lu_calls::lu_solve_factor_f64,
                     token_rhs_to_x().Attr<int64_t>("trans"), lu::kPrefix)
MORVANE_DEFINE_ENTRY(lu_solve_factor_batched_f64, lu_calls::lu_solve_factor_batched_f64,
                     token_rhs_to_x().Attr<int64_t>("trans"), lu::kPrefix)
