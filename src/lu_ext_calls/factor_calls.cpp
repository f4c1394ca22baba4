// lu_factor and the calls through its int32[4] tokens.
#include <string>
#include <vector>

#include "common/token_words.h"
#include "lu_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::lu_ext {

namespace {

// One token per value set.
template <typename T>
Status factor_all(const CooIndex& index, const MatrixOperand& m, const AnyBuffer& ax,
                  Method method, int32_t* tokens) {
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  std::vector<lu::NumericRef> holders(static_cast<size_t>(m.batch));
  return for_each_factorized_then<T>(
      index, m, values, method,
      [&](const lu::LuPatternRef&, lu::NumericRef h, int64_t k) {
        holders[k] = std::move(h);
        return Status::Ok();
      },
      // Every factorization of the call has succeeded: only now are ids
      // taken, in item order, so failed calls hold nothing.
      [&](const lu::LuPatternRef& p) {
        for (int64_t item = 0; item < m.batch; ++item) {
          const int64_t words[2] = {lu::hold_lu_factor(p, std::move(holders[item])), 0};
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

Status solve_with(const lu::HeldFactor& held, lu::Trans trans, const RhsOperand& r,
                  const double* b, ffi::DataType x_type, double* x) {
  MORVANE_RETURN_IF_ERROR(check_factor_rows(kPrefix, r.shape.n, held.pattern->n));
  const bool complex = held.holder->complex() || r.type.complex;
  MORVANE_RETURN_IF_ERROR(check_kind("x", complex, x_type));
  if (held.holder->complex()) {
    return solve_item<complex128>(*held.pattern, *held.holder, trans, b, r.shape.n,
                                  r.shape.nrhs, x);
  }
  return solve_item<double>(*held.pattern, *held.holder, trans, b, r.shape.n,
                            r.shape.nrhs * (complex ? 2 : 1), x);
}

Status lu_factor(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result token, int64_t n,
                 int64_t method) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const Method engine, read_method(method));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "token", token, 4 * m.batch));
  const CooIndex index = coo_index(ai, aj, n);
  return m.type.complex ? factor_all<complex128>(index, m, ax, engine, token->typed_data())
                        : factor_all<double>(index, m, ax, engine, token->typed_data());
}

Status lu_token_solve(S32Buffer token, AnyBuffer b, AnyResult x, int64_t trans) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_rhs(kPrefix, "b", b, t, "the tokens'"));
  MORVANE_ASSIGN_OR_RETURN(const lu::Trans system, read_trans(trans));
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
  Status s = for_each_token(t, [&](const lu::HeldFactor& held, int64_t k) {
    return solve_with(held, system, r, rhs + k * step, x->element_type(), out.data() + k * step);
  });
  out.finish(t.batch * step);
  return s;
}

Status lu_token_slogdet(S32Buffer token, AnyResult sign, AnyResult logabsdet) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_RETURN_IF_ERROR(check_value_dtype(kPrefix, "result sign", sign->element_type()));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "sign", sign, t.batch));
  MORVANE_RETURN_IF_ERROR(check_value_result(kPrefix, "logabsdet", logabsdet, false, t.batch));
  const int64_t sign_step = value_type(sign->element_type())->width();
  ResultDoubles sign_out(sign), log_out(logabsdet);
  Status s = for_each_token(t, [&](const lu::HeldFactor& held, int64_t k) {
    MORVANE_RETURN_IF_ERROR(check_kind("sign", held.holder->complex(), sign->element_type()));
    return write_slogdet(*held.pattern, *held.holder, sign_out.data() + k * sign_step,
                         log_out.data() + k);
  });
  sign_out.finish(t.batch * sign_step);
  log_out.finish(t.batch);
  return s;
}

}  // namespace
}  // namespace morvane::lu_ext

MORVANE_DEFINE_ENTRY(lu_factor, lu_ext::lu_factor,
                     any_coo_operands()
                         .Ret<S32Buffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("method"),
                     lu_ext::kPrefix)
MORVANE_DEFINE_ENTRY(lu_token_solve, lu_ext::lu_token_solve,
                     token_operand()
                         .Arg<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("trans"),
                     lu_ext::kPrefix)
MORVANE_DEFINE_ENTRY(lu_token_slogdet, lu_ext::lu_token_slogdet,
                     token_operand().Ret<AnyBuffer>().Ret<AnyBuffer>(), lu_ext::kPrefix)
