// ldl_factor and the calls through its int32[4] tokens.
#include <mutex>
#include <vector>

#include "common/batch.h"
#include "common/message.h"
#include "common/token_halves.h"
#include "mumps/mumps_engine.h"
#include "mumps_ext_calls/call_steps.h"
#include "mumps_ext_calls/calls.h"

namespace morvane::mumps_ext {

namespace {

// One token per value set; factors are held only after every factorization
// of the call has succeeded, so failed calls hold nothing.
template <typename T>
Status factor_all(const S32Buffer& ai, const S32Buffer& aj, const MatrixOperand& m,
                  const AnyBuffer& ax, int64_t n, int32_t* tokens) {
  std::vector<double> ax_wide;
  const T* values = as_scalars<T>(widened(ax, ax_wide));
  std::lock_guard<std::mutex> lock(mumps::engine_mutex());
  mumps::PatternRef p;
  Status s = find_pattern(ai, aj, m.nnz, n, p);
  if (!s.ok()) return s;
  std::vector<mumps::FactorRef> factors(static_cast<size_t>(m.batch));
  s = for_each_item(m.batch, [&](int64_t k) {
    return mumps::get_factorization(*p, values + k * m.nnz, factors[k]);
  });
  if (!s.ok()) return s;
  for (int64_t k = 0; k < m.batch; ++k) {
    int64_t words[2];
    mumps::hold_factor(p, std::move(factors[k]), words);
    split_token(words, tokens + 4 * k);
  }
  return Status::Ok();
}

const char* kBadToken = "morvane(ldl): factor token must be int32[4] or (batch, 4)";

Status check_rows(int64_t rows, const mumps::Pattern& p) {
  if (rows == p.n) return Status::Ok();
  return Status::Invalid(numbered(
      numbered("morvane(ldl): b has ", rows, " rows but the factor token's matrix has dimension "),
      p.n));
}

Status solve_with_token(const int32_t* halves, const RhsOperand& r, const double* b,
                        ffi::DataType x_type, double* x) {
  mumps::HeldFactor held;
  Status s = resolve_token(halves, held);
  if (s.ok()) s = check_rows(r.shape.n, *held.pattern);
  const bool complex = held.factor && (held.factor->complex() || r.type.complex);
  if (s.ok()) s = check_kind("x", complex, x_type);
  if (!s.ok()) return s;
  if (held.factor->complex()) {
    return solve_item<complex128>(*held.factor, b, r.shape.n, r.shape.nrhs, x);
  }
  return solve_item<double>(*held.factor, b, r.shape.n, r.shape.nrhs * (complex ? 2 : 1), x);
}

}  // namespace

ffi::Error ldl_factor(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result token, int64_t n) {
  MatrixOperand m;
  if (auto err = read_matrix(kPrefix, ai, aj, ax, m)) return std::move(*err);
  if (auto err = check_result(kPrefix, "token", token, 4 * m.batch)) return std::move(*err);
  Status s = m.type.complex ? factor_all<complex128>(ai, aj, m, ax, n, token->typed_data())
                            : factor_all<double>(ai, aj, m, ax, n, token->typed_data());
  return to_ffi_error(std::move(s));
}

ffi::Error ldl_token_solve(S32Buffer token, AnyBuffer b, AnyResult x) {
  auto batch = token_batch(token);
  if (!batch) return invalid_argument(kBadToken);
  if (auto err = check_value_dtype(kPrefix, "b", b.element_type())) return std::move(*err);
  auto shape = rhs_shape(b, rank_of(token) == 2);
  if (!shape || shape->batch != *batch) {
    return invalid_argument(rank_of(token) == 2
        ? "morvane(ldl): b must have shape (batch, n) or (batch, n, k) with the tokens' batch"
        : "morvane(ldl): b must have shape (n) or (n, k)");
  }
  if (auto err = check_value_dtype(kPrefix, "result x", x->element_type())) return std::move(*err);
  if (auto err = check_result(kPrefix, "x", x, shape->batch * shape->block())) return std::move(*err);
  const RhsOperand r{*shape, *value_type(b.element_type())};
  // A complex b needs a complex x whatever the factor; known before any
  // token is resolved.
  if (r.type.complex) {
    if (auto err = check_result_kind(kPrefix, "x", x->element_type(), true)) return std::move(*err);
  }
  const std::vector<int32_t> halves(token.typed_data(), token.typed_data() + 4 * *batch);
  const bool x_complex = value_type(x->element_type())->complex;
  std::vector<double> b_wide;
  const double* rhs = widened(b, b_wide, x_complex);
  const int64_t step = r.item_doubles(x_complex);
  ResultDoubles out(x);
  Status s;
  {
    std::lock_guard<std::mutex> lock(mumps::engine_mutex());
    s = for_each_item(*batch, [&](int64_t k) {
      return solve_with_token(halves.data() + 4 * k, r, rhs + k * step, x->element_type(),
                              out.data() + k * step);
    });
  }
  out.finish(*batch * step);
  return to_ffi_error(std::move(s));
}

ffi::Error ldl_token_slogdet(S32Buffer token, AnyResult sign, AnyResult logabsdet) {
  auto batch = token_batch(token);
  if (!batch) return invalid_argument(kBadToken);
  if (auto err = check_value_dtype(kPrefix, "result sign", sign->element_type())) return std::move(*err);
  if (auto err = check_result(kPrefix, "sign", sign, *batch)) return std::move(*err);
  if (auto err = check_result_kind(kPrefix, "logabsdet", logabsdet->element_type(), false)) {
    return std::move(*err);
  }
  if (auto err = check_result(kPrefix, "logabsdet", logabsdet, *batch)) return std::move(*err);
  const std::vector<int32_t> halves(token.typed_data(), token.typed_data() + 4 * *batch);
  const bool sign_complex = value_type(sign->element_type())->complex;
  ResultDoubles sign_out(sign), log_out(logabsdet);
  Status s;
  {
    std::lock_guard<std::mutex> lock(mumps::engine_mutex());
    s = for_each_item(*batch, [&](int64_t k) {
      mumps::HeldFactor held;
      Status item = resolve_token(halves.data() + 4 * k, held);
      if (item.ok()) item = check_kind("sign", held.factor->complex(), sign->element_type());
      if (!item.ok()) return item;
      return mumps::slogdet_of(*held.factor, sign_out.data() + k * (sign_complex ? 2 : 1),
                               log_out.data() + k);
    });
  }
  sign_out.finish(*batch * (sign_complex ? 2 : 1));
  log_out.finish(*batch);
  return to_ffi_error(std::move(s));
}

ffi::Error ldl_token_inertia(S32Buffer token, S32Result counts) {
  auto batch = token_batch(token);
  if (!batch) return invalid_argument(kBadToken);
  if (auto err = check_result(kPrefix, "counts", counts, 3 * *batch)) return std::move(*err);
  const std::vector<int32_t> halves(token.typed_data(), token.typed_data() + 4 * *batch);
  int32_t* out = counts->typed_data();
  std::lock_guard<std::mutex> lock(mumps::engine_mutex());
  Status s = for_each_item(*batch, [&](int64_t k) {
    mumps::HeldFactor held;
    Status item = resolve_token(halves.data() + 4 * k, held);
    if (!item.ok()) return item;
    return write_inertia(*held.factor, held.pattern->n, out + 3 * k);
  });
  return to_ffi_error(std::move(s));
}

}  // namespace morvane::mumps_ext
