// solve_f64 and solve_batched_f64: factorize (or reuse) and solve.
#include <vector>

#include "cholesky/engine_guard.h"
#include "cholesky/numeric.h"
#include "cholesky/prefix.h"
#include "cholesky/solve.h"
#include "common/batch.h"
#include "common/message.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/operands.h"

namespace morvane::chol_calls {

namespace {

using chol::CholPattern;
using chol::kPrefix;

Status solve_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Buffer b, F64Result x,
                 int64_t mode) {
  auto shape = rhs_shape(b, /*batched=*/false);
  if (!shape) return kPrefix.invalid("b must be 1D or 2D");
  if (!same_lengths(ai, aj, ax)) return kPrefix.invalid("Ai, Aj, Ax must have the same length");
  if (!valid_solve_mode(mode)) return kPrefix.invalid("invalid solve mode");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, shape->block()));

  chol::EngineGuard guard;
  StatusOr<CholPattern*> p = chol::acquire(coo_index(ai, aj, shape->n),
                                           ax.typed_data());
  if (!p.ok()) return p.status();
  std::vector<double> scratch;
  return chol::solve_with_factor((*p)->work().L.get(), mode, b.typed_data(), shape->n,
                                 shape->nrhs, x->typed_data(), scratch);
}

Status solve_batched_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Buffer b, F64Result x,
                         int64_t mode) {
  auto shape = rhs_shape(b, /*batched=*/true);
  if (!shape) return kPrefix.invalid("batched b must be 2D or 3D");
  MORVANE_RETURN_IF_ERROR(read_batched_values(kPrefix, ai, aj, ax, shape->batch).status());
  const int64_t nnz = element_count(ai);
  if (!valid_solve_mode(mode)) return kPrefix.invalid("invalid solve mode");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, shape->batch * shape->block()));

  chol::EngineGuard guard;
  StatusOr<CholPattern*> p =
      chol::lookup_pattern(coo_index(ai, aj, shape->n));
  if (!p.ok()) return p.status();
  std::vector<double> scratch;
  const int64_t block = shape->block();
  return for_each_item(items_to_run(shape->batch, nnz == 0 && block == 0), [&](int64_t k) {
    MORVANE_RETURN_IF_ERROR(chol::factorize(**p, (*p)->work(), ax.typed_data() + k * nnz));
    return chol::solve_with_factor((*p)->work().L.get(), mode, b.typed_data() + k * block,
                                   shape->n, shape->nrhs, x->typed_data() + k * block,
                                   scratch);
  });
}

}  // namespace
}  // namespace morvane::chol_calls

MORVANE_DEFINE_ENTRY(solve_f64, chol_calls::solve_f64,
                     coo_rhs_to_x().Attr<int64_t>("mode"), chol::kPrefix)
MORVANE_DEFINE_ENTRY(solve_batched_f64, chol_calls::solve_batched_f64,
                     coo_rhs_to_x().Attr<int64_t>("mode"), chol::kPrefix)
