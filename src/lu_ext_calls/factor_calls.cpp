// lu_factor and the calls through its int32[4] tokens: factors held for the
// extension layer (lu/lu_tokens.h: bounded, least recently used evicted
// first, freed on request).
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/token_words.h"
#include "lu_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/item_results.h"
#include "xla/entry.h"
#include "xla/solve_buffers.h"

namespace morvane::lu_ext {

namespace {

// One token per value set, the call's factors held as one group (a vmapped
// batch stays together). With on_failure="nan" a value set that cannot be
// factored gets the token of its failure's record.
template <typename T>
Status factor_all(const CooIndex& index, const MatrixOperand& m, const AnyBuffer& ax,
                  Method method, OnFailure on_failure, int32_t* tokens) {
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  lu::SharedEngineGuard guard;
  MORVANE_ASSIGN_OR_RETURN(const lu::LuPatternRef p, lu::get_lu_pattern(index));
  const lu::NumericPolicy policy = policy_for(*p, method);
  const T* first = as_scalars<T>(values);
  std::vector<lu::HeldFactor> held(static_cast<size_t>(m.batch), lu::HeldFactor{p, nullptr});
  const ItemFailures failures(OnFailure::kRaise, m.batched);
  const ItemRuns runs(first, sizeof(T) * static_cast<size_t>(m.nnz), m.batch);
  MORVANE_RETURN_IF_ERROR(threads::run_units(runs.units(), [&](int64_t u) -> Status {
    for (int64_t k = runs.begin(u); k < runs.end(u); ++k) {
      StatusOr<lu::NumericRef> h = lu::get_lu_numeric(*p, first + k * m.nnz, policy);
      if (h.ok()) {
        held[k].holder = std::move(*h);
        continue;
      }
      const MatrixFailure kind = h.status().matrix_failure();
      if (on_failure == OnFailure::kNan && kind != MatrixFailure::kNone) {
        held[k].failure = kind;
        continue;
      }
      return failures.settle(std::move(h).status(), k);
    }
    return Status::Ok();
  }));
  // Every item is settled: only now are ids taken, so failed calls hold
  // nothing.
  const int64_t first_id = lu::hold_lu_group(std::move(held));
  for (int64_t item = 0; item < m.batch; ++item) {
    const int64_t words[2] = {first_id + item, 0};
    split_token(words, tokens + 4 * item);
  }
  return Status::Ok();
}

Status solve_with(const lu::HeldFactor& held, lu::Trans trans, const RhsOperand& r,
                  const double* b, bool x_complex, double* x) {
  MORVANE_RETURN_IF_ERROR(check_factor_rows(kPrefix, r.shape.n, held.pattern->n));
  MORVANE_RETURN_IF_ERROR(usable(held));
  const bool complex = held.holder->complex() || r.type.complex;
  MORVANE_RETURN_IF_ERROR(check_factor_kind(kPrefix, "x", complex, x_complex));
  if (held.holder->complex()) {
    return solve_item<complex128>(*held.pattern, *held.holder, trans, b, r.shape.n,
                                  r.shape.nrhs, x);
  }
  return solve_item<double>(*held.pattern, *held.holder, trans, b, r.shape.n,
                            r.shape.nrhs * (complex ? 2 : 1), x);
}

Status lu_factor(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result token, int64_t n,
                 int64_t method, int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const Method engine, read_method(method));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "token", token, 4 * m.batch));
  const CooIndex index = coo_index(ai, aj, n);
  int32_t* out = token->typed_data();
  return m.type.complex ? factor_all<complex128>(index, m, ax, engine, failing, out)
                        : factor_all<double>(index, m, ax, engine, failing, out);
}

Status lu_token_solve(S32Buffer token, AnyBuffer b, AnyResult x, int64_t trans) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_ASSIGN_OR_RETURN(const lu::Trans system, read_trans(trans));
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_token_rhs(kPrefix, t, b, x));
  // Widened to x's kind up front: a real b of a complex factor needs it.
  const WideRhs rhs(b, r, value_type(x->element_type())->complex);
  ItemFailures failures = token_failures(t);
  ItemResult out(x, rhs.step(), failures);
  return out.finish(t.batch, for_each_token(t, failures, [&](const lu::HeldFactor& held, int64_t k) {
    return solve_with(held, system, r, rhs.item(k), rhs.complex(), out.item(k));
  }));
}

Status lu_token_slogdet(S32Buffer token, AnyResult sign, AnyResult logabsdet) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_ASSIGN_OR_RETURN(const bool complex,
                           read_token_determinant_results(kPrefix, sign, logabsdet, t.batch));
  // A singular matrix answers (0, -inf), as jnp.linalg.slogdet does.
  ItemFailures failures = token_failures(t, /*singular_answers=*/true);
  DeterminantResults out(sign, logabsdet, complex, failures);
  return out.finish(t.batch, for_each_token(t, failures, [&](const lu::HeldFactor& held,
                                                             int64_t k) {
    // The record of a failed factorization keeps no scalar: it answers
    // whatever the sign's kind.
    if (held.failed()) return usable(held);
    MORVANE_RETURN_IF_ERROR(check_factor_kind(kPrefix, "sign", held.holder->complex(), complex));
    return write_slogdet(*held.pattern, *held.holder, out.sign(k), out.logabsdet(k));
  }));
}

// Frees the factors the tokens name (a no-op for a token already freed,
// evicted or cleared), as a computation: see chol_token_free.
Status lu_token_free(S32Buffer token) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  for (int64_t k = 0; k < t.batch; ++k) lu::free_lu_token(t.words.pair(k));
  return Status::Ok();
}

}  // namespace
}  // namespace morvane::lu_ext

MORVANE_DEFINE_ENTRY(lu_factor, lu_ext::lu_factor,
                     any_coo_operands()
                         .Ret<S32Buffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("method")
                         .Attr<int64_t>("on_failure"),
                     lu_ext::kPrefix)
MORVANE_DEFINE_ENTRY(lu_token_solve, lu_ext::lu_token_solve,
                     token_operand()
                         .Arg<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("trans"),
                     lu_ext::kPrefix)
MORVANE_DEFINE_ENTRY(lu_token_slogdet, lu_ext::lu_token_slogdet,
                     token_operand().Ret<AnyBuffer>().Ret<AnyBuffer>(), lu_ext::kPrefix)
MORVANE_DEFINE_ENTRY(lu_token_free, lu_ext::lu_token_free, token_operand(), lu_ext::kPrefix)
