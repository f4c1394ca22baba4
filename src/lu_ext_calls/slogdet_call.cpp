// lu_slogdet: sign and log |det A| of each value set.
#include <limits>
#include <vector>

#include "lu_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::lu_ext {

namespace {

Status lu_slogdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult sign, AnyResult logabsdet,
                  int64_t n, int64_t method, int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const Method engine, read_method(method));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  MORVANE_RETURN_IF_ERROR(
      check_result_kind(kPrefix, "sign", sign->element_type(), m.type.complex));
  MORVANE_RETURN_IF_ERROR(
      check_result_kind(kPrefix, "logabsdet", logabsdet->element_type(), false));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "sign", sign, m.batch));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logabsdet", logabsdet, m.batch));
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  ResultDoubles sign_out(sign), log_out(logabsdet);
  // A singular matrix's determinant is 0: sign 0, log |det A| = -inf, as
  // jnp.linalg.slogdet gives them, whatever on_failure says.
  ItemFailures failures(failing, m.batched, /*singular_answers=*/true);
  failures.add(sign_out.data(), m.type.width(), ItemFailures::kNan, 0.0);
  failures.add(log_out.data(), 1, ItemFailures::kNan, -std::numeric_limits<double>::infinity());
  Status s = with_scalar(m.type.complex, [&](auto scalar) {
    using T = decltype(scalar);
    return for_each_factorized<T>(
        coo_index(ai, aj, n), m, values, engine, failures,
        [&](const lu::LuPatternRef& p, lu::NumericRef h, int64_t k) {
          return write_slogdet(*p, *h, sign_out.data() + k * doubles_per<T>,
                               log_out.data() + k);
        });
  });
  sign_out.finish(m.batch * m.type.width());
  log_out.finish(m.batch);
  return s;
}

}  // namespace
}  // namespace morvane::lu_ext

MORVANE_DEFINE_ENTRY(lu_slogdet, lu_ext::lu_slogdet,
                     any_coo_operands()
                         .Ret<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("method")
                         .Attr<int64_t>("on_failure"),
                     lu_ext::kPrefix)
