// lu_selinv and lu_token_selinv: the transposed inverse at the matrix's own
// entries, Z[e] = (A^-1)(Aj[e], Ai[e]), with sign and log |det A| of the same
// factorization, so that the derivative of a log-determinant costs one call.
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/batch.h"
#include "lu/lu_selinv.h"
#include "lu_ext_calls/call_steps.h"
#include "lu_ext_calls/calls.h"

namespace morvane::lu_ext {

namespace {

// One item: the log-determinant first, which reports a singular matrix by
// its engine's message before the inverse is attempted.
template <typename T>
Status selinv_item(lu::LuPattern& p, const lu::NumericHolder& h, double* z, double* sign,
                   double* logabsdet) {
  Status s = write_slogdet(p, h, sign, logabsdet);
  if (!s.ok()) return s;
  return lu::selected_inverse<T>(p, h, as_scalars<T>(z));
}

template <typename T>
Status selinv_all(const lu::LuPatternRef& p, const MatrixOperand& m, const AnyBuffer& ax,
                  Method method, double* z, double* sign, double* logabsdet) {
  std::vector<double> ax_wide;
  const T* values = as_scalars<T>(widened(ax, ax_wide));
  std::lock_guard<std::mutex> lock(lu::lu_compute_mutex());
  return for_each_item(m.batch, [&](int64_t k) {
    lu::NumericRef h;
    Status item = factorize(*p, values + k * m.nnz, method, h);
    if (!item.ok()) return item;
    return selinv_item<T>(*p, *h, z + k * m.nnz * doubles_per<T>, sign + k * doubles_per<T>,
                          logabsdet + k);
  });
}

std::optional<ffi::Error> check_determinant_results(const AnyResult& sign,
                                                    const AnyResult& logabsdet, bool complex,
                                                    int64_t batch) {
  if (auto err = check_result_kind(kPrefix, "sign", sign->element_type(), complex)) return err;
  if (auto err = check_result_kind(kPrefix, "logabsdet", logabsdet->element_type(), false)) {
    return err;
  }
  if (auto err = check_result(kPrefix, "sign", sign, batch)) return err;
  return check_result(kPrefix, "logabsdet", logabsdet, batch);
}

// Token operands: (4) for one factor, (batch, 4) for one per item.
std::optional<int64_t> token_count(const S32Buffer& token) {
  const int64_t rank = rank_of(token);
  if (rank == 1 && dim(token, 0) == 4) return 1;
  if (rank == 2 && dim(token, 1) == 4) return dim(token, 0);
  return std::nullopt;
}

Status check_entries(int64_t per_item, const lu::LuPattern& p) {
  if (per_item == p.nnz()) return Status::Ok();
  return Status::Invalid(numbered(
      numbered("morvane(lu): z has ", per_item, " entries per factor but the factor token's matrix has "),
      p.nnz(), " entries"));
}

Status check_kind(bool complex, ffi::DataType z, ffi::DataType sign) {
  for (auto type : {z, sign}) {
    auto kind = value_type(type);
    if (!kind || kind->complex != complex) {
      return Status::Invalid(complex
          ? "morvane(lu): the factor token names a complex factorization but result z or sign is real"
          : "morvane(lu): the factor token names a real factorization but result z or sign is complex");
    }
  }
  return Status::Ok();
}

}  // namespace

ffi::Error lu_selinv(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult z, AnyResult sign,
                     AnyResult logabsdet, int64_t n, int64_t method) {
  MatrixOperand m;
  if (auto err = read_matrix(kPrefix, ai, aj, ax, m)) return std::move(*err);
  auto engine = read_method(method);
  if (!engine) return bad_code("method");
  if (auto err = check_result_kind(kPrefix, "z", z->element_type(), m.type.complex)) {
    return std::move(*err);
  }
  if (auto err = check_result(kPrefix, "z", z, m.batch * m.nnz)) return std::move(*err);
  if (auto err = check_determinant_results(sign, logabsdet, m.type.complex, m.batch)) {
    return std::move(*err);
  }
  lu::LuPatternRef p;
  Status s = find_pattern(ai, aj, m.nnz, n, p);
  ResultDoubles z_out(z), sign_out(sign), log_out(logabsdet);
  if (s.ok()) {
    s = with_scalar(m.type.complex, [&](auto scalar) {
      using T = decltype(scalar);
      return selinv_all<T>(p, m, ax, *engine, z_out.data(), sign_out.data(), log_out.data());
    });
  }
  z_out.finish(m.batch * m.nnz * m.type.width());
  sign_out.finish(m.batch * m.type.width());
  log_out.finish(m.batch);
  return to_ffi_error(std::move(s));
}

ffi::Error lu_token_selinv(S32Buffer token, AnyResult z, AnyResult sign, AnyResult logabsdet,
                           int64_t nnz) {
  auto batch = token_count(token);
  if (!batch) return invalid_argument("morvane(lu): factor token must be int32[4] or (batch, 4)");
  if (auto err = check_value_dtype(kPrefix, "result z", z->element_type())) return std::move(*err);
  if (auto err = check_value_dtype(kPrefix, "result sign", sign->element_type())) {
    return std::move(*err);
  }
  const bool complex = value_type(z->element_type())->complex;
  if (auto err = check_determinant_results(sign, logabsdet, complex, *batch)) {
    return std::move(*err);
  }
  // Every pattern's entries fit int32 indices.
  if (nnz < 0 || nnz > INT32_MAX) {
    return invalid_argument("morvane(lu): nnz must lie between 0 and 2147483647");
  }
  if (auto err = check_result(kPrefix, "z", z, *batch * nnz)) return std::move(*err);
  const int64_t per_item = nnz;
  const std::vector<int32_t> halves(token.typed_data(), token.typed_data() + 4 * *batch);
  const int64_t width = complex ? 2 : 1;
  ResultDoubles z_out(z), sign_out(sign), log_out(logabsdet);

  std::lock_guard<std::mutex> lock(lu::lu_compute_mutex());
  Status s = for_each_item(*batch, [&](int64_t k) {
    lu::HeldRef held;
    Status item = resolve_token(halves.data() + 4 * k, held);
    if (item.ok()) item = check_kind(held->holder->complex(), z->element_type(), sign->element_type());
    if (item.ok()) item = check_entries(per_item, *held->pattern);
    if (!item.ok()) return item;
    double* zk = z_out.data() + k * per_item * width;
    double* sk = sign_out.data() + k * width;
    return held->holder->complex()
               ? selinv_item<complex128>(*held->pattern, *held->holder, zk, sk, log_out.data() + k)
               : selinv_item<double>(*held->pattern, *held->holder, zk, sk, log_out.data() + k);
  });
  z_out.finish(*batch * per_item * width);
  sign_out.finish(*batch * width);
  log_out.finish(*batch);
  return to_ffi_error(std::move(s));
}

}  // namespace morvane::lu_ext
