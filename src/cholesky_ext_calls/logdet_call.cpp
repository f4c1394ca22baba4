// chol_logdet: log det of each value set (real also for Hermitian matrices).
#include <vector>

#include "cholesky_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::chol_ext {

namespace {

Status chol_logdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult logdet, int64_t n,
                   int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  MORVANE_RETURN_IF_ERROR(check_value_result(kPrefix, "logdet", logdet, false, m.batch));
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  ResultDoubles out(logdet);
  // A matrix that is not positive definite has no Cholesky log-determinant:
  // NaN, as jnp.linalg.cholesky gives NaN.
  ItemFailures failures(failing, m.batched);
  failures.add(out.data(), 1);
  Status s = with_scalar(m.type.complex, [&](auto scalar) {
    return for_each_factorized<decltype(scalar)>(
        coo_index(ai, aj, n), m, values, failures,
        [&](chol::CholPattern&, chol::WorkingFactor& w, int64_t k) {
          out.data()[k] = w.logdet;
          return Status::Ok();
        });
  });
  out.finish(m.batch);
  return s;
}

}  // namespace
}  // namespace morvane::chol_ext

MORVANE_DEFINE_ENTRY(chol_logdet, chol_ext::chol_logdet,
                     any_coo_operands()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("on_failure"),
                     chol::kPrefix)
