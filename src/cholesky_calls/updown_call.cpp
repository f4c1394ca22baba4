// updown_solve_f64: solve with A +- C C' through a modified copy of A's
// factor, returning log det(A +- C C') as well.
#include <vector>

#include "cholesky/engine_guard.h"
#include "cholesky/numeric.h"
#include "cholesky/prefix.h"
#include "cholesky/solve.h"
#include "cholesky/updown.h"
#include "common/message.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/operands.h"

namespace morvane::chol_calls {

namespace {

using chol::kPrefix;

Status updown_solve_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Buffer c, F64Buffer b,
                        F64Result x, F64Result logdet, int64_t mode, int64_t downdate) {
  auto shape = rhs_shape(b, /*batched=*/false);
  if (!shape) return kPrefix.invalid("b must be 1D or 2D");
  if (!same_lengths(ai, aj, ax)) return kPrefix.invalid("Ai, Aj, Ax must have the same length");
  if (rank_of(c) != 2 || dim(c, 0) != shape->n) {
    return kPrefix.invalid("C must have shape (n, k) matching b's dimension n");
  }
  if (!valid_solve_mode(mode)) return kPrefix.invalid("invalid solve mode");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, shape->block()));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logdet", logdet, 1));

  chol::EngineGuard guard;
  StatusOr<chol::CholPattern*> p =
      chol::acquire(coo_index(ai, aj, shape->n), ax.typed_data());
  if (!p.ok()) return p.status();
  double ld = 0.0;
  MORVANE_RETURN_IF_ERROR(chol::update_downdate(**p, c.typed_data(), dim(c, 1), downdate != 0, ld));
  logdet->typed_data()[0] = ld;
  std::vector<double> scratch;
  return chol::solve_with_factor((*p)->update_factor.get(), mode, b.typed_data(),
                                 shape->n, shape->nrhs, x->typed_data(), scratch);
}

}  // namespace
}  // namespace morvane::chol_calls

MORVANE_DEFINE_ENTRY(updown_solve_f64, chol_calls::updown_solve_f64,
                     coo_operands()
                         .Arg<F64Buffer>()
                         .Arg<F64Buffer>()
                         .Ret<F64Buffer>()
                         .Ret<F64Buffer>()
                         .Attr<int64_t>("mode")
                         .Attr<int64_t>("downdate"),
                     chol::kPrefix)
