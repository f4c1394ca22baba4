// ldl_factor and the calls through its int32[4] tokens.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/token_words.h"
#include "mumps_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/item_results.h"
#include "xla/entry.h"
#include "xla/solve_buffers.h"

namespace morvane::mumps_ext {

namespace {

// One token per value set. With on_failure="nan" an item whose matrix
// cannot be factored is held as the record of its failure, so that its
// token answers with NaN wherever it is used.
template <typename T>
Status factor_all(const CooIndex& index, const MatrixOperand& m, const AnyBuffer& ax,
                  OnFailure on_failure, int32_t* tokens) {
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  std::lock_guard<std::mutex> lock(mumps::engine_mutex());
  const threads::ComputeScope computing;
  MORVANE_ASSIGN_OR_RETURN(const mumps::PatternRef p, mumps::get_pattern(index));
  const double rtol = symmetry_rtol(m.type.single);
  const ItemFailures failures(on_failure, m.batched);
  std::vector<mumps::HeldFactor> factors(static_cast<size_t>(m.batch));
  MORVANE_RETURN_IF_ERROR(for_each_item(m.batch, [&](int64_t k) {
    mumps::HeldFactor& held = factors[k];
    held.pattern = p;
    held.nan_on_failure = on_failure == OnFailure::kNan;
    held.complex = is_complex_v<T>;
    StatusOr<mumps::FactorRef> f = factorize_checked(*p, as_scalars<T>(values) + k * m.nnz, rtol);
    if (f.ok()) {
      held.factor = std::move(*f);
      return Status::Ok();
    }
    Status s = std::move(f).status();
    const MatrixFailure kind = s.matrix_failure();
    MORVANE_RETURN_IF_ERROR(failures.settle(std::move(s), k));
    held.failure = kind;
    return Status::Ok();
  }));
  // Every item has succeeded or is answered by its record: only now are
  // factors held, so failed calls hold nothing.
  std::vector<int64_t> words(2 * static_cast<size_t>(m.batch));
  mumps::hold_factors(std::move(factors), words.data());
  for (int64_t item = 0; item < m.batch; ++item) {
    split_token(words.data() + 2 * item, tokens + 4 * item);
  }
  return Status::Ok();
}

Status solve_with(const mumps::HeldFactor& held, const RhsOperand& r, const double* b,
                  bool x_complex, double* x) {
  MORVANE_RETURN_IF_ERROR(check_factor_rows(kPrefix, r.shape.n, held.pattern->n));
  const bool complex = held.factor->complex() || r.type.complex;
  MORVANE_RETURN_IF_ERROR(check_factor_kind(kPrefix, "x", complex, x_complex));
  if (held.factor->complex()) {
    return solve_item<complex128>(*held.factor, b, r.shape.n, r.shape.nrhs, x);
  }
  return solve_item<double>(*held.factor, b, r.shape.n, r.shape.nrhs * (complex ? 2 : 1), x);
}

Status ldl_factor(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result token, int64_t n,
                  int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "token", token, 4 * m.batch));
  const CooIndex index = coo_index(ai, aj, n);
  return m.type.complex ? factor_all<complex128>(index, m, ax, failing, token->typed_data())
                        : factor_all<double>(index, m, ax, failing, token->typed_data());
}

Status ldl_token_solve(S32Buffer token, AnyBuffer b, AnyResult x) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_token_rhs(kPrefix, t, b, x));
  // Widened to x's kind up front: a real b of a complex factor needs it.
  const WideRhs rhs(b, r, value_type(x->element_type())->complex);
  ItemFailures failures = token_failures(t);
  ItemResult out(x, rhs.step(), failures);
  return out.finish(t.batch, for_each_token(t, failures, [&](const mumps::HeldFactor& held,
                                                             int64_t k) {
    MORVANE_RETURN_IF_ERROR(check_factor_rows(kPrefix, r.shape.n, held.pattern->n));
    MORVANE_RETURN_IF_ERROR(usable(held));
    return solve_with(held, r, rhs.item(k), rhs.complex(), out.item(k));
  }));
}

Status ldl_token_slogdet(S32Buffer token, AnyResult sign, AnyResult logabsdet) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_ASSIGN_OR_RETURN(const bool complex,
                           read_token_determinant_results(kPrefix, sign, logabsdet, t.batch));
  ItemFailures failures = token_failures(t);
  DeterminantResults out(sign, logabsdet, complex, failures);
  return out.finish(t.batch, for_each_token(t, failures, [&](const mumps::HeldFactor& held,
                                                             int64_t k) {
    // The record of a failed factorization keeps no scalar: it answers
    // whatever the sign's kind.
    MORVANE_RETURN_IF_ERROR(usable(held));
    MORVANE_RETURN_IF_ERROR(check_factor_kind(kPrefix, "sign", held.factor->complex(), complex));
    return mumps::slogdet_of(*held.factor, out.sign(k), out.logabsdet(k));
  }));
}

Status ldl_token_inertia(S32Buffer token, S32Result counts) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "counts", counts, 3 * t.batch));
  int32_t* out = counts->typed_data();
  return for_each_token(t, token_failures(t), [&](const mumps::HeldFactor& held, int64_t k) {
    // A complex matrix has no inertia, whether or not it factored.
    if (held.complex) return no_complex_inertia();
    if (held.failed()) {
      std::fill(out + 3 * k, out + 3 * k + 3, kNoCount);
      return Status::Ok();
    }
    return write_inertia(*held.factor, held.pattern->n, out + 3 * k);
  });
}

// Frees the factors the tokens name (a no-op for a token already freed,
// evicted or cleared), as a computation dispatched after the uses before
// it.
Status ldl_token_free(S32Buffer token) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  std::lock_guard<std::mutex> lock(mumps::engine_mutex());
  for (int64_t k = 0; k < t.batch; ++k) mumps::free_token(t.words.pair(k));
  return Status::Ok();
}

}  // namespace
}  // namespace morvane::mumps_ext

MORVANE_DEFINE_ENTRY(ldl_factor, mumps_ext::ldl_factor,
                     any_coo_operands()
                         .Ret<S32Buffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("on_failure"),
                     mumps_ext::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_token_solve, mumps_ext::ldl_token_solve,
                     token_operand().Arg<AnyBuffer>().Ret<AnyBuffer>(), mumps_ext::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_token_slogdet, mumps_ext::ldl_token_slogdet,
                     token_operand().Ret<AnyBuffer>().Ret<AnyBuffer>(), mumps_ext::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_token_inertia, mumps_ext::ldl_token_inertia,
                     token_operand().Ret<S32Buffer>(), mumps_ext::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_token_free, mumps_ext::ldl_token_free, token_operand(),
                     mumps_ext::kPrefix)
