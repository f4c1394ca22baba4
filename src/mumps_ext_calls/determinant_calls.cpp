// ldl_slogdet and ldl_inertia: what each value set's factorization reports.
#include <mutex>
#include <vector>

#include "common/batch.h"
#include "mumps/mumps_engine.h"
#include "mumps_ext_calls/call_steps.h"
#include "mumps_ext_calls/calls.h"

namespace morvane::mumps_ext {

namespace {

// Runs `write(k, factorization)` for every value set of the call under the
// engine lock.
template <typename T, typename Write>
Status each_factorization(const S32Buffer& ai, const S32Buffer& aj, const MatrixOperand& m,
                          const AnyBuffer& ax, int64_t n, Write&& write) {
  std::vector<double> ax_wide;
  const T* values = as_scalars<T>(widened(ax, ax_wide));
  std::lock_guard<std::mutex> lock(mumps::engine_mutex());
  mumps::PatternRef p;
  Status s = find_pattern(ai, aj, m.nnz, n, p);
  if (!s.ok()) return s;
  return for_each_item(m.batch, [&](int64_t k) {
    mumps::FactorRef f;
    Status item = mumps::get_factorization(*p, values + k * m.nnz, f);
    if (!item.ok()) return item;
    return write(k, *f);
  });
}

}  // namespace

ffi::Error ldl_slogdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult sign,
                       AnyResult logabsdet, int64_t n) {
  MatrixOperand m;
  if (auto err = read_matrix(kPrefix, ai, aj, ax, m)) return std::move(*err);
  if (auto err = check_result_kind(kPrefix, "sign", sign->element_type(), m.type.complex)) {
    return std::move(*err);
  }
  if (auto err = check_result_kind(kPrefix, "logabsdet", logabsdet->element_type(), false)) {
    return std::move(*err);
  }
  if (auto err = check_result(kPrefix, "sign", sign, m.batch)) return std::move(*err);
  if (auto err = check_result(kPrefix, "logabsdet", logabsdet, m.batch)) return std::move(*err);
  ResultDoubles sign_out(sign), log_out(logabsdet);
  const int64_t width = m.type.width();
  auto write = [&](int64_t k, const mumps::Factorization& f) {
    return mumps::slogdet_of(f, sign_out.data() + k * width, log_out.data() + k);
  };
  Status s = m.type.complex ? each_factorization<complex128>(ai, aj, m, ax, n, write)
                            : each_factorization<double>(ai, aj, m, ax, n, write);
  sign_out.finish(m.batch * width);
  log_out.finish(m.batch);
  return to_ffi_error(std::move(s));
}

ffi::Error ldl_inertia(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result counts, int64_t n) {
  MatrixOperand m;
  if (auto err = read_matrix(kPrefix, ai, aj, ax, m)) return std::move(*err);
  if (m.type.complex) {
    return invalid_argument("morvane(ldl): a complex symmetric matrix has no inertia");
  }
  if (auto err = check_result(kPrefix, "counts", counts, 3 * m.batch)) return std::move(*err);
  int32_t* out = counts->typed_data();
  Status s = each_factorization<double>(ai, aj, m, ax, n, [&](int64_t k, const mumps::Factorization& f) {
    return write_inertia(f, n, out + 3 * k);
  });
  return to_ffi_error(std::move(s));
}

}  // namespace morvane::mumps_ext
