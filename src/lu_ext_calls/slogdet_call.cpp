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
    lu::NumericRef h;
    Status item = factorize(*p, values + k * m.nnz, method, h);
    if (!item.ok()) return item;
    return write_slogdet(*p, *h, sign + k * doubles_per<T>, logabsdet + k);
  });
}


ffi::Error lu_slogdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult sign,
                      AnyResult logabsdet, int64_t n, int64_t method) {
  MatrixOperand m;
  if (auto err = read_matrix(kPrefix, ai, aj, ax, m)) return std::move(*err);
  auto engine = read_method(method);
  if (!engine) return bad_code("method");
  if (auto err = check_result_kind(kPrefix, "sign", sign->element_type(), m.type.complex)) {
    return std::move(*err);
  }
  if (auto err = check_result_kind(kPrefix, "logabsdet", logabsdet->element_type(), false)) {
    return std::move(*err);
  }
  if (auto err = check_result(kPrefix, "sign", sign, m.batch)) return std::move(*err);
  if (auto err = check_result(kPrefix, "logabsdet", logabsdet, m.batch)) return std::move(*err);

  lu::LuPatternRef p;
  Status s = find_pattern(ai, aj, m.nnz, n, p);
  ResultDoubles sign_out(sign), log_out(logabsdet);
  if (s.ok()) {
    s = m.type.complex ? slogdet_all<complex128>(p, m, ax, *engine, sign_out.data(), log_out.data())
                       : slogdet_all<double>(p, m, ax, *engine, sign_out.data(), log_out.data());
  }
  sign_out.finish(m.batch * m.type.width());
  log_out.finish(m.batch);
  return to_ffi_error(std::move(s));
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
