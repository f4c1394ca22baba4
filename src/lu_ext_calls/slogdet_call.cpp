// lu_slogdet: sign and log |det A| of each value set.
#include <vector>

#include "lu_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/item_results.h"
#include "xla/entry.h"

namespace morvane::lu_ext {

namespace {

Status lu_slogdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult sign, AnyResult logabsdet,
                  int64_t n, int64_t method, int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const Method engine, read_method(method));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  MORVANE_RETURN_IF_ERROR(
      check_determinant_results(kPrefix, sign, logabsdet, m.type.complex, m.batch));
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  // A singular matrix answers (0, -inf), as jnp.linalg.slogdet does,
  // whatever on_failure says.
  ItemFailures failures(failing, m.batched, /*singular_answers=*/true);
  DeterminantResults out(sign, logabsdet, m.type.complex, failures);
  return out.finish(m.batch, with_scalar(m.type.complex, [&](auto scalar) {
    return for_each_factorized<decltype(scalar)>(
        coo_index(ai, aj, n), m, values, engine, failures,
        [&](const lu::LuPatternRef& p, lu::NumericRef h, int64_t k) {
          return write_slogdet(*p, *h, out.sign(k), out.logabsdet(k));
        });
  }));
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
