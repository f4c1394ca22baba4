// lu_slogdet: sign and log |det A| of each value set.
#include <mutex>
#include <vector>

#include "common/batch.h"
#include "lu_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::lu_ext {

namespace {

template <typename T>
Status slogdet_all(const lu::LuPatternRef& p, const MatrixOperand& m, const AnyBuffer& ax,
                   Method method, double* sign, double* logabsdet) {
  std::vector<double> ax_wide;
  const T* values = as_scalars<T>(widened(ax, ax_wide));
  std::lock_guard<std::mutex> lock(lu::lu_compute_mutex());
  return for_each_item(m.batch, [&](int64_t k) {
    MORVANE_ASSIGN_OR_RETURN(const lu::NumericRef h, factorize(*p, values + k * m.nnz, method));
    return write_slogdet(*p, *h, sign + k * doubles_per<T>, logabsdet + k);
  });
}

Status lu_slogdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult sign, AnyResult logabsdet,
                  int64_t n, int64_t method) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const Method engine, read_method(method));
  MORVANE_RETURN_IF_ERROR(
      check_result_kind(kPrefix, "sign", sign->element_type(), m.type.complex));
  MORVANE_RETURN_IF_ERROR(
      check_result_kind(kPrefix, "logabsdet", logabsdet->element_type(), false));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "sign", sign, m.batch));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logabsdet", logabsdet, m.batch));

  ResultDoubles sign_out(sign), log_out(logabsdet);
  const Status s = [&] {
    MORVANE_ASSIGN_OR_RETURN(const lu::LuPatternRef p, find_pattern(ai, aj, m.nnz, n));
    return m.type.complex
               ? slogdet_all<complex128>(p, m, ax, engine, sign_out.data(), log_out.data())
               : slogdet_all<double>(p, m, ax, engine, sign_out.data(), log_out.data());
  }();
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
                         .Attr<int64_t>("method"),
                     lu_ext::kPrefix)
