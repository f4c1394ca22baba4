// chol_factor, chol_token_solve and chol_token_logdet: factors held in the
// pattern's slots and used through int32[4] tokens.
#include <vector>

#include "cholesky/solve.h"
#include "cholesky_ext_calls/call_steps.h"
#include "common/message.h"
#include "common/token_words.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::chol_ext {

namespace {

// One item of a token solve; `complex` says whether b and x are complex.
template <typename T>
Status solve_item(const chol::FactorSlot& slot, int64_t mode, const RhsShape& shape,
                  bool complex, const double* b, double* x) {
  const int64_t cols = shape.nrhs * (complex && !is_complex_v<T> ? 2 : 1);
  std::vector<T> scratch;
  return chol::solve_with_factor(slot.factor.get(), mode, as_scalars<T>(b), shape.n, cols,
                                 as_scalars<T>(x), scratch);
}

Status chol_factor(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result token, int64_t n) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "token", token, 4 * m.batch));
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  return with_scalar(m.type.complex, [&](auto scalar) {
    using T = decltype(scalar);
    // Values a slot already holds are not factorized again.
    return for_each_borrowed<T>(
        coo_index(ai, aj, n), m, values,
        [&](chol::CholPattern& p, chol::WorkingFactor& w, int64_t k) -> Status {
          const T* item = as_scalars<T>(values) + k * m.nnz;
          if (!p.deficient() && !chol::values_finite(p, item)) {
            return kPrefix.invalid("matrix values are not finite");
          }
          int64_t index = 0;
          MORVANE_ASSIGN_OR_RETURN(chol::FactorSlot * slot, chol::hold_factor(p, w, item, index));
          (void)slot;
          const int64_t words[2] = {chol::register_pattern(p), index};
          split_token(words, token->typed_data() + 4 * k);
          return Status::Ok();
        });
  });
}

Status chol_token_solve(S32Buffer token, AnyBuffer b, AnyResult x, int64_t mode) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_rhs(kPrefix, "b", b, t));
  if (!valid_solve_mode(mode)) return kPrefix.invalid("invalid solve mode");
  auto x_type = value_type(x->element_type());
  const bool complex = x_type && x_type->complex;
  MORVANE_RETURN_IF_ERROR(
      check_result_kind(kPrefix, "x", x->element_type(), complex || r.type.complex));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "x", x, t.batch * r.shape.block()));
  std::vector<double> b_wide;
  const double* rhs = widened(b, b_wide, complex);
  const int64_t step = r.item_doubles(complex);
  ResultDoubles out(x);

  Status s = for_each_token(t, [&](chol::CholPattern& p, chol::FactorSlot& slot, int64_t k) {
    MORVANE_RETURN_IF_ERROR(
        check_factor_rows(kPrefix, r.shape.n, static_cast<int64_t>(slot.factor->n)));
    if (p.xtype == CHOLMOD_COMPLEX) {
      if (!complex) return kPrefix.invalid("result x must be complex for a complex factor");
      return solve_item<complex128>(slot, mode, r.shape, true, rhs + k * step,
                                    out.data() + k * step);
    }
    return solve_item<double>(slot, mode, r.shape, complex, rhs + k * step,
                              out.data() + k * step);
  });
  out.finish(t.batch * step);
  return s;
}

Status chol_token_logdet(S32Buffer token, AnyResult logdet) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_RETURN_IF_ERROR(check_value_result(kPrefix, "logdet", logdet, false, t.batch));
  ResultDoubles out(logdet);
  Status s = for_each_token(t, [&](chol::CholPattern&, chol::FactorSlot& slot, int64_t k) {
    out.data()[k] = slot.logdet;
    return Status::Ok();
  });
  out.finish(t.batch);
  return s;
}

}  // namespace
}  // namespace morvane::chol_ext

MORVANE_DEFINE_ENTRY(chol_factor, chol_ext::chol_factor,
                     any_coo_operands().Ret<S32Buffer>().Attr<int64_t>("n"),
                     chol::kPrefix)
MORVANE_DEFINE_ENTRY(chol_token_solve, chol_ext::chol_token_solve,
                     token_operand()
                         .Arg<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("mode"),
                     chol::kPrefix)
MORVANE_DEFINE_ENTRY(chol_token_logdet, chol_ext::chol_token_logdet,
                     token_operand().Ret<AnyBuffer>(), chol::kPrefix)
