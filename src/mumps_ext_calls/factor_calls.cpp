// ldl_factor and the calls through its int32[4] tokens.
#include <string>
#include <vector>

#include "common/token_words.h"
#include "mumps_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::mumps_ext {

namespace {

// One token per value set.
template <typename T>
Status factor_all(const CooIndex& index, const MatrixOperand& m, const AnyBuffer& ax,
                  int32_t* tokens) {
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  std::vector<mumps::FactorRef> factors(static_cast<size_t>(m.batch));
  return for_each_factorized<T>(
      index, m, values, ItemFailures(OnFailure::kRaise, m.batched),
      [&](const mumps::PatternRef& p, mumps::FactorRef f, int64_t k) {
        factors[k] = std::move(f);
        if (k + 1 < m.batch) return Status::Ok();
        // Every factorization of the call has succeeded: only now are
        // factors held, so failed calls hold nothing.
        for (int64_t item = 0; item < m.batch; ++item) {
          int64_t words[2];
          mumps::hold_factor(p, std::move(factors[item]), words);
          split_token(words, tokens + 4 * item);
        }
        return Status::Ok();
      });
}

Status check_kind(std::string_view name, bool complex, ffi::DataType result) {
  if (auto type = value_type(result); type && type->complex == complex) return Status::Ok();
  std::string text = "the factor token names a ";
  text += complex ? "complex factorization but result " : "real factorization but result ";
  text += name;
  text += complex ? " is real" : " is complex";
  return kPrefix.invalid(text);
}

Status solve_with(const mumps::HeldFactor& held, const RhsOperand& r, const double* b,
                  ffi::DataType x_type, double* x) {
  MORVANE_RETURN_IF_ERROR(check_factor_rows(kPrefix, r.shape.n, held.pattern->n));
  const bool complex = held.factor->complex() || r.type.complex;
  MORVANE_RETURN_IF_ERROR(check_kind("x", complex, x_type));
  if (held.factor->complex()) {
    return solve_item<complex128>(*held.factor, b, r.shape.n, r.shape.nrhs, x);
  }
  return solve_item<double>(*held.factor, b, r.shape.n, r.shape.nrhs * (complex ? 2 : 1), x);
}

Status ldl_factor(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result token, int64_t n) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "token", token, 4 * m.batch));
  const CooIndex index = coo_index(ai, aj, n);
  return m.type.complex ? factor_all<complex128>(index, m, ax, token->typed_data())
                        : factor_all<double>(index, m, ax, token->typed_data());
}

Status ldl_token_solve(S32Buffer token, AnyBuffer b, AnyResult x) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_rhs(kPrefix, "b", b, t, "the tokens'"));
  MORVANE_RETURN_IF_ERROR(check_value_dtype(kPrefix, "result x", x->element_type()));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, t.batch * r.shape.block()));
  // A complex b needs a complex x whatever the factor; known before any
  // token is resolved.
  if (r.type.complex) {
    MORVANE_RETURN_IF_ERROR(check_result_kind(kPrefix, "x", x->element_type(), true));
  }
  // Widened to complex up front: whether the factor is complex is known only
  // once the token is resolved, and a real b of a complex factor needs it.
  const bool x_complex = value_type(x->element_type())->complex;
  std::vector<double> b_wide;
  const double* rhs = widened(b, b_wide, x_complex);
  const int64_t step = r.item_doubles(x_complex);
  ResultDoubles out(x);
  Status s = for_each_token(t, [&](const mumps::HeldFactor& held, int64_t k) {
    return solve_with(held, r, rhs + k * step, x->element_type(), out.data() + k * step);
  });
  out.finish(t.batch * step);
  return s;
}

Status ldl_token_slogdet(S32Buffer token, AnyResult sign, AnyResult logabsdet) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_RETURN_IF_ERROR(check_value_dtype(kPrefix, "result sign", sign->element_type()));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "sign", sign, t.batch));
  MORVANE_RETURN_IF_ERROR(check_value_result(kPrefix, "logabsdet", logabsdet, false, t.batch));
  const int64_t sign_step = value_type(sign->element_type())->width();
  ResultDoubles sign_out(sign), log_out(logabsdet);
  Status s = for_each_token(t, [&](const mumps::HeldFactor& held, int64_t k) {
    MORVANE_RETURN_IF_ERROR(check_kind("sign", held.factor->complex(), sign->element_type()));
    return mumps::slogdet_of(*held.factor, sign_out.data() + k * sign_step, log_out.data() + k);
  });
  sign_out.finish(t.batch * sign_step);
  log_out.finish(t.batch);
  return s;
}

Status ldl_token_inertia(S32Buffer token, S32Result counts) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "counts", counts, 3 * t.batch));
  int32_t* out = counts->typed_data();
  return for_each_token(t, [&](const mumps::HeldFactor& held, int64_t k) {
    return write_inertia(*held.factor, held.pattern->n, out + 3 * k);
  });
}

}  // namespace
}  // namespace morvane::mumps_ext

MORVANE_DEFINE_ENTRY(ldl_factor, mumps_ext::ldl_factor,
                     any_coo_operands().Ret<S32Buffer>().Attr<int64_t>("n"), mumps_ext::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_token_solve, mumps_ext::ldl_token_solve,
                     token_operand().Arg<AnyBuffer>().Ret<AnyBuffer>(), mumps_ext::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_token_slogdet, mumps_ext::ldl_token_slogdet,
                     token_operand().Ret<AnyBuffer>().Ret<AnyBuffer>(), mumps_ext::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_token_inertia, mumps_ext::ldl_token_inertia,
                     token_operand().Ret<S32Buffer>(), mumps_ext::kPrefix)
