// lu_solve_f64 and lu_solve_batched_f64: factorize (or reuse) and solve.
#include <mutex>

#include "common/batch.h"
#include "lu/engine_guard.h"
#include "lu_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::lu_calls {

namespace {

Status lu_solve_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Buffer b, F64Result x,
                    int64_t trans) {
  auto shape = rhs_shape(b, /*batched=*/false);
  if (!shape) return kPrefix.invalid("b must be 1D or 2D");
  if (!same_lengths(ai, aj, ax)) return kPrefix.invalid("Ai, Aj, Ax must have the same length");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, shape->block()));

  StatusOr<lu::LuPatternRef> p = find_pattern(ai, aj, shape->n);
  if (!p.ok()) return p.status();
  lu::EngineGuard lock;
  return factor_and_solve(**p, ax.typed_data(), trans != 0, b.typed_data(), *shape,
                          x->typed_data());
}

Status lu_solve_batched_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Buffer b, F64Result x,
                            int64_t trans) {
  auto shape = rhs_shape(b, /*batched=*/true);
  if (!shape) return kPrefix.invalid("batched b must be 2D or 3D");
  MORVANE_RETURN_IF_ERROR(read_batched_values(kPrefix, ai, aj, ax, shape->batch).status());
  const int64_t nnz = element_count(ai);
  const int64_t block = shape->block();
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, shape->batch * block));

  StatusOr<lu::LuPatternRef> p = find_pattern(ai, aj, shape->n);
  if (!p.ok()) return p.status();
  lu::EngineGuard lock;
  return for_each_item(items_to_run(shape->batch, nnz == 0 && block == 0), [&](int64_t k) {
    return factor_and_solve(**p, ax.typed_data() + k * nnz, trans != 0,
                            b.typed_data() + k * block, *shape, x->typed_data() + k * block);
  });
}

}  // namespace
}  // namespace morvane::lu_calls

MORVANE_DEFINE_ENTRY(lu_solve_f64, lu_calls::lu_solve_f64,
                     coo_rhs_to_x().Attr<int64_t>("trans"), lu::kPrefix)
MORVANE_DEFINE_ENTRY(lu_solve_batched_f64, lu_calls::lu_solve_batched_f64,
                     coo_rhs_to_x().Attr<int64_t>("trans"), lu::kPrefix)
