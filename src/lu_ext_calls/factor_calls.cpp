// lu_factor and the calls through its int32[4] tokens.
#include <mutex>
#include <vector>

#include "common/batch.h"
#include "common/message.h"
#include "common/token_words.h"
#include "lu_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::lu_ext {

namespace {

// One token per value set; ids are taken only after every factorization of
// the call has succeeded, so failed calls hold nothing.
template <typename T>
Status factor_all(const lu::LuPatternRef& p, const MatrixOperand& m, const AnyBuffer& ax,
                  Method method, int32_t* tokens) {
  std::vector<double> ax_wide;
  const T* values = as_scalars<T>(widened(ax, ax_wide));
  std::vector<lu::NumericRef> holders(static_cast<size_t>(m.batch));
  std::lock_guard<std::mutex> lock(lu::lu_compute_mutex());
  MORVANE_RETURN_IF_ERROR(for_each_item(m.batch, [&](int64_t k) {
    MORVANE_ASSIGN_OR_RETURN(holders[k], factorize(*p, values + k * m.nnz, method));
    return Status::Ok();
  }));
  for (int64_t k = 0; k < m.batch; ++k) {
    const int64_t words[2] = {lu::hold_lu_factor(p, std::move(holders[k])), 0};
    split_token(words, tokens + 4 * k);
  }
  return Status::Ok();
}

// Token operands: (4) for one factor, (batch, 4) for one per item.
StatusOr<int64_t> token_batch(const S32Buffer& token) {
  const int64_t rank = rank_of(token);
  if (rank == 1 && dim(token, 0) == 4) return 1;
  if (rank == 2 && dim(token, 1) == 4) return dim(token, 0);
  return kPrefix.invalid("factor token must be int32[4] or (batch, 4)");
}

Status check_kind(std::string_view name, bool complex, ffi::DataType result) {
  if (auto type = value_type(result); type && type->complex == complex) return Status::Ok();
  std::string text = "the factor token names a ";
  text += complex ? "complex factorization but result " : "real factorization but result ";
  text += name;
  text += complex ? " is real" : " is complex";
  return kPrefix.invalid(text);
}

Status check_rows(int64_t rows, const lu::LuPattern& p) {
  if (rows == p.n) return Status::Ok();
  return Status::Invalid(numbered(
      numbered(kPrefix("b has "), rows, " rows but the factor token's matrix has dimension "),
      p.n));
}

Status solve_with_token(const int32_t* halves, lu::Trans trans, const RhsOperand& r,
                        const double* b, ffi::DataType x_type, double* x) {
  MORVANE_ASSIGN_OR_RETURN(const lu::HeldFactor held, resolve_token(halves));
  MORVANE_RETURN_IF_ERROR(check_rows(r.shape.n, *held.pattern));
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
  MORVANE_ASSIGN_OR_RETURN(const lu::LuPatternRef p, find_pattern(ai, aj, m.nnz, n));
  return m.type.complex ? factor_all<complex128>(p, m, ax, engine, token->typed_data())
                        : factor_all<double>(p, m, ax, engine, token->typed_data());
}

Status lu_token_solve(S32Buffer token, AnyBuffer b, AnyResult x, int64_t trans) {
  MORVANE_ASSIGN_OR_RETURN(const int64_t batch, token_batch(token));
  MORVANE_RETURN_IF_ERROR(check_value_dtype(kPrefix, "b", b.element_type()));
  auto shape = rhs_shape(b, rank_of(token) == 2);
  if (!shape || shape->batch != batch) {
    return kPrefix.invalid(
        rank_of(token) == 2
            ? "b must have shape (batch, n) or (batch, n, k) with the tokens' batch"
            : "b must have shape (n) or (n, k)");
  }
  MORVANE_ASSIGN_OR_RETURN(const lu::Trans system, read_trans(trans));
  MORVANE_RETURN_IF_ERROR(check_value_dtype(kPrefix, "result x", x->element_type()));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, shape->batch * shape->block()));
  const RhsOperand r{*shape, *value_type(b.element_type())};
  // A complex b needs a complex x whatever the factor; known before any
  // token is resolved.
  if (r.type.complex) {
    MORVANE_RETURN_IF_ERROR(check_result_kind(kPrefix, "x", x->element_type(), true));
  }
  const std::vector<int32_t> halves(token.typed_data(), token.typed_data() + 4 * batch);
  // Widened to complex up front: whether the factor is complex is known only
  // once the token is resolved, and a real b of a complex factor needs it.
  const bool x_complex = value_type(x->element_type())->complex;
  std::vector<double> b_wide;
  const double* rhs = widened(b, b_wide, x_complex);
  const int64_t step = r.item_doubles(x_complex);
  ResultDoubles out(x);

  std::lock_guard<std::mutex> lock(lu::lu_compute_mutex());
  Status s = for_each_item(batch, [&](int64_t k) {
    return solve_with_token(halves.data() + 4 * k, system, r, rhs + k * step,
                            x->element_type(), out.data() + k * step);
  });
  out.finish(batch * step);
  return s;
}

Status lu_token_slogdet(S32Buffer token, AnyResult sign, AnyResult logabsdet) {
  MORVANE_ASSIGN_OR_RETURN(const int64_t batch, token_batch(token));
  MORVANE_RETURN_IF_ERROR(check_value_dtype(kPrefix, "result sign", sign->element_type()));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "sign", sign, batch));
  MORVANE_RETURN_IF_ERROR(
      check_result_kind(kPrefix, "logabsdet", logabsdet->element_type(), false));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "logabsdet", logabsdet, batch));
  const std::vector<int32_t> halves(token.typed_data(), token.typed_data() + 4 * batch);
  const bool sign_complex = value_type(sign->element_type())->complex;
  ResultDoubles sign_out(sign), log_out(logabsdet);

  std::lock_guard<std::mutex> lock(lu::lu_compute_mutex());
  Status s = for_each_item(batch, [&](int64_t k) {
    MORVANE_ASSIGN_OR_RETURN(const lu::HeldFactor held, resolve_token(halves.data() + 4 * k));
    MORVANE_RETURN_IF_ERROR(check_kind("sign", held.holder->complex(), sign->element_type()));
    return write_slogdet(*held.pattern, *held.holder,
                         sign_out.data() + k * (sign_complex ? 2 : 1), log_out.data() + k);
  });
  sign_out.finish(batch * (sign_complex ? 2 : 1));
  log_out.finish(batch);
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
                     token_operand().Ret<AnyBuffer>().Ret<AnyBuffer>(),
                     lu_ext::kPrefix)
