// chol_updown: solve with A +- C C' through a modified copy of A's factor,
// returning log det(A +- C C') as well. CHOLMOD modifies real factors only,
// so A and C are real (float32 or float64); b may be complex.
#include <vector>

#include "cholesky/solve.h"
#include "cholesky/updown.h"
#include "cholesky_ext_calls/call_steps.h"
#include "common/message.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::chol_ext {

namespace {

Status chol_updown(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer c, AnyBuffer b,
                   AnyResult x, AnyResult logdet, int64_t mode, int64_t downdate,
                   int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  if (m.batched || m.type.complex) {
    return kPrefix.invalid(
        "the update takes one real matrix (Ax float32 or float64 of shape (nnz))");
  }
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_rhs(kPrefix, "b", b, m));
  auto c_type = value_type(c.element_type());
  if (!c_type || c_type->complex || rank_of(c) != 2 || dim(c, 0) != r.shape.n) {
    return kPrefix.invalid("C must be real of shape (n, k) matching b's dimension n");
  }
  if (!valid_solve_mode(mode)) return kPrefix.invalid("invalid solve mode");
  const bool complex = r.type.complex;
  MORVANE_RETURN_IF_ERROR(check_result_kind(kPrefix, "x", x->element_type(), complex));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, r.shape.block()));
  MORVANE_RETURN_IF_ERROR(check_result_kind(kPrefix, "logdet", logdet->element_type(), false));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logdet", logdet, 1));
  std::vector<double> ax_wide, c_wide, b_wide;
  const double* values = widened(ax, ax_wide);
  const double* cols_c = widened(c, c_wide);
  const double* rhs = widened(b, b_wide, complex);
  ResultDoubles out(x);
  ResultDoubles ld(logdet);
  std::vector<double> scratch;
  ItemFailures failures(failing, false);
  failures.add(out.data(), r.item_doubles(complex));
  failures.add(ld.data(), 1);

  const Status s = failures.settle([&] {
    // Alone in the engine: the update works on the pattern's first working
    // factor and its update copies, as the float64 update call does.
    chol::EngineGuard guard;
    MORVANE_ASSIGN_OR_RETURN(chol::CholPattern* p,
                             chol::lookup_pattern(coo_index(ai, aj, r.shape.n)));
    MORVANE_RETURN_IF_ERROR(factorize_checked(*p, p->work(), values, symmetry_rtol(m.type)));
    MORVANE_RETURN_IF_ERROR(
        chol::update_downdate(*p, cols_c, dim(c, 1), downdate != 0, ld.data()[0]));
    return chol::solve_with_factor(p->update_factor.get(), mode, rhs, r.shape.n,
                                   r.shape.nrhs * (complex ? 2 : 1), out.data(), scratch);
  }(), 0);
  out.finish(r.item_doubles(complex));
  ld.finish(1);
  return s;
}

}  // namespace
}  // namespace morvane::chol_ext

MORVANE_DEFINE_ENTRY(chol_updown, chol_ext::chol_updown,
                     any_coo_operands()
                         .Arg<AnyBuffer>()
                         .Arg<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("mode")
                         .Attr<int64_t>("downdate")
                         .Attr<int64_t>("on_failure"),
                     chol::kPrefix)
