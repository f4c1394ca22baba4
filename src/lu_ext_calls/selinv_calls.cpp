// lu_selinv and lu_token_selinv: the transposed inverse at the matrix's own
// entries, z[e] = (A^-1)(Aj[e], Ai[e]), with sign and log |det A| of the same
// factorization, so that the derivative of a log-determinant costs one call.
// The token call reads held factors: no factorization at all.
#include <cstdint>
#include <limits>
#include <vector>

#include "lu/lu_selinv.h"
#include "lu_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::lu_ext {

namespace {

// One item: the log-determinant first, which reports a singular matrix by
// its engine's message before the inverse is attempted.
template <typename T>
Status selinv_item(lu::LuPattern& p, const lu::NumericHolder& h, double* z, double* sign,
                   double* logabsdet) {
  MORVANE_RETURN_IF_ERROR(write_slogdet(p, h, sign, logabsdet));
  return lu::selected_inverse<T>(p, h, as_scalars<T>(z));
}

// What a failing item writes: z NaN; sign and log |det A| NaN, or 0 and
// -inf for a singular matrix.
void add_selinv_regions(ItemFailures& failures, double* z, double* sign, double* logabsdet,
                        int64_t nnz, int64_t width) {
  failures.add(z, nnz * width);
  failures.add(sign, width, ItemFailures::kNan, 0.0);
  failures.add(logabsdet, 1, ItemFailures::kNan, -std::numeric_limits<double>::infinity());
}

// sign in the computation's kind, log |det A| real, one each per item.
Status check_determinant_results(const AnyResult& sign, const AnyResult& logabsdet,
                                 bool complex, int64_t batch) {
  MORVANE_RETURN_IF_ERROR(check_result_kind(kPrefix, "sign", sign->element_type(), complex));
  MORVANE_RETURN_IF_ERROR(
      check_result_kind(kPrefix, "logabsdet", logabsdet->element_type(), false));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "sign", sign, batch));
  return check_result(kPrefix, "logabsdet", logabsdet, batch);
}

// Every factor's matrix must have the entry count the call was told, so
// that the result's layout is known before any token is resolved.
Status check_entry_count(int64_t nnz, const lu::LuPattern& p) {
  if (nnz == p.nnz()) return Status::Ok();
  return Status::Invalid(numbered(
      numbered(kPrefix("z has "), nnz, " entries per factor but the factor token's matrix has "),
      p.nnz(), " entries"));
}

// z and sign share one kind, checked already; the factor must have it.
Status check_kind(bool complex_factor, bool complex_result) {
  if (complex_factor == complex_result) return Status::Ok();
  return kPrefix.invalid(complex_factor
                             ? "the factor token names a complex factorization but result z "
                               "or sign is real"
                             : "the factor token names a real factorization but result z or "
                               "sign is complex");
}

Status lu_selinv(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult z, AnyResult sign,
                 AnyResult logabsdet, int64_t n, int64_t method, int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const Method engine, read_method(method));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  MORVANE_RETURN_IF_ERROR(check_value_result(kPrefix, "z", z, m.type.complex, m.batch * m.nnz));
  MORVANE_RETURN_IF_ERROR(check_determinant_results(sign, logabsdet, m.type.complex, m.batch));
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  ResultDoubles z_out(z), sign_out(sign), log_out(logabsdet);
  // A^-1 of a singular matrix does not exist: an error, or with
  // on_failure="nan" NaN beside its determinant (sign 0, log |det A| -inf).
  ItemFailures failures(failing, m.batched);
  add_selinv_regions(failures, z_out.data(), sign_out.data(), log_out.data(), m.nnz,
                     m.type.width());
  Status s = with_scalar(m.type.complex, [&](auto scalar) {
    using T = decltype(scalar);
    return for_each_factorized<T>(
        coo_index(ai, aj, n), m, values, engine, failures,
        [&](const lu::LuPatternRef& p, lu::NumericRef h, int64_t k) {
          return selinv_item<T>(*p, *h, z_out.data() + k * m.nnz * doubles_per<T>,
                                sign_out.data() + k * doubles_per<T>, log_out.data() + k);
        });
  });
  z_out.finish(m.batch * m.nnz * m.type.width());
  sign_out.finish(m.batch * m.type.width());
  log_out.finish(m.batch);
  return s;
}

Status lu_token_selinv(S32Buffer token, AnyResult z, AnyResult sign, AnyResult logabsdet,
                       int64_t nnz) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_RETURN_IF_ERROR(check_value_dtype(kPrefix, "result z", z->element_type()));
  MORVANE_RETURN_IF_ERROR(check_value_dtype(kPrefix, "result sign", sign->element_type()));
  const bool complex = value_type(z->element_type())->complex;
  MORVANE_RETURN_IF_ERROR(check_determinant_results(sign, logabsdet, complex, t.batch));
  // Every pattern's entries fit int32 indices.
  if (nnz < 0 || nnz > INT32_MAX) return kPrefix.invalid("nnz must lie between 0 and 2147483647");
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "z", z, t.batch * nnz));
  const int64_t width = complex ? 2 : 1;
  ResultDoubles z_out(z), sign_out(sign), log_out(logabsdet);
  // The record of a failed factorization answers as its failure did.
  ItemFailures failures = token_failures(t);
  add_selinv_regions(failures, z_out.data(), sign_out.data(), log_out.data(), nnz, width);
  Status s = for_each_token(t, failures, [&](const lu::HeldFactor& held, int64_t k) {
    MORVANE_RETURN_IF_ERROR(check_entry_count(nnz, *held.pattern));
    // A failed record keeps no scalar: the results' own kind is taken.
    MORVANE_RETURN_IF_ERROR(usable(held));
    const bool complex_factor = held.holder->complex();
    MORVANE_RETURN_IF_ERROR(check_kind(complex_factor, complex));
    double* zk = z_out.data() + k * nnz * width;
    double* sk = sign_out.data() + k * width;
    return complex_factor
               ? selinv_item<complex128>(*held.pattern, *held.holder, zk, sk, log_out.data() + k)
               : selinv_item<double>(*held.pattern, *held.holder, zk, sk, log_out.data() + k);
  });
  z_out.finish(t.batch * nnz * width);
  sign_out.finish(t.batch * width);
  log_out.finish(t.batch);
  return s;
}

}  // namespace
}  // namespace morvane::lu_ext

MORVANE_DEFINE_ENTRY(lu_selinv, lu_ext::lu_selinv,
                     any_coo_operands()
                         .Ret<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("method")
                         .Attr<int64_t>("on_failure"),
                     lu_ext::kPrefix)
MORVANE_DEFINE_ENTRY(lu_token_selinv, lu_ext::lu_token_selinv,
                     token_operand()
                         .Ret<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("nnz"),
                     lu_ext::kPrefix)
