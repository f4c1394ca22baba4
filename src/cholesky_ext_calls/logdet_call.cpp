// chol_logdet: log det of each value set (real also for Hermitian matrices).
#include <vector>

#include "cholesky/engine_guard.h"
#include "cholesky_ext_calls/call_steps.h"
#include "cholesky_ext_calls/calls.h"
#include "common/batch.h"

namespace morvane::chol_ext {

ffi::Error chol_logdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult logdet, int64_t n) {
  MatrixOperand m;
  if (auto err = read_matrix(kPrefix, ai, aj, ax, m)) return std::move(*err);
  if (auto err = check_result_kind(kPrefix, "logdet", logdet->element_type(), false)) {
    return std::move(*err);
  }
  if (auto err = check_result(kPrefix, "logdet", logdet, m.batch)) return std::move(*err);
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  ResultDoubles out(logdet);
  Status s = with_scalar(m.type.complex, [&](auto scalar) {
    using T = decltype(scalar);
    chol::EngineGuard guard;
    chol::CholPattern* p = nullptr;
    Status st = chol::lookup_pattern(coo_index(ai, aj, m.nnz, n), p, chol::xtype_of<T>);
    if (!st.ok()) return st;
    return for_each_item(m.batch, [&](int64_t k) {
      Status item = factorize_finite(*p, as_scalars<T>(values) + k * m.nnz);
      if (item.ok()) out.data()[k] = p->logdet;
      return item;
    });
  });
  out.finish(m.batch);
  return to_ffi_error(std::move(s));
}

}  // namespace morvane::chol_ext
