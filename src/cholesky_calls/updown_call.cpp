// updown_solve_f64: solve with A +- C C' through a modified copy of A's
// factor, returning log det(A +- C C') as well.
#include <vector>

#include "cholesky/engine_ops.h"
#include "cholesky/solve.h"
#include "cholesky/updown.h"
#include "cholesky/engine_guard.h"
#include "cholesky/prefix.h"
#include "common/message.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/operands.h"

namespace morvane::chol_calls {

namespace {

ffi::Error updown_solve_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                            F64Buffer c, F64Buffer b, F64Result x,
                            F64Result logdet, int64_t mode, int64_t downdate) {
  auto shape = rhs_shape(b, /*batched=*/false);
  if (!shape) return invalid_argument("morvane: b must be 1D or 2D");
  const int64_t nnz = element_count(ai);
  if (!same_lengths(ai, aj, ax)) {
    return invalid_argument("morvane: Ai, Aj, Ax must have the same length");
  }
  if (rank_of(c) != 2 || dim(c, 0) != shape->n) {
    return invalid_argument("morvane: C must have shape (n, k) matching b's dimension n");
  }
  if (!valid_solve_mode(mode)) return invalid_argument("morvane: invalid solve mode");
  if (auto err = check_result(chol::kPrefix, "x", x, shape->block())) return std::move(*err);
  if (auto err = check_result(chol::kPrefix, "logdet", logdet, 1)) return std::move(*err);

  chol::EngineGuard guard;
  chol::CholPattern* p = nullptr;
  Status s = chol::acquire({ai.typed_data(), aj.typed_data(), nnz, shape->n}, ax.typed_data(), p);
  double ld = 0.0;
  if (s.ok()) s = chol::update_downdate(*p, c.typed_data(), dim(c, 1), downdate != 0, ld);
  if (!s.ok()) return to_ffi_error(std::move(s));
  logdet->typed_data()[0] = ld;
  std::vector<double> scratch;
  return to_ffi_error(chol::solve_with_factor(*p, p->update_factor.get(), mode,
                                              b.typed_data(), shape->n, shape->nrhs,
                                              x->typed_data(), scratch));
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
