// chol_factor, chol_token_solve, chol_token_logdet and chol_token_free:
// factors held for the extension layer (cholesky/tokens.h: bounded, least
// recently used evicted first, freed on request) and used through int32[4]
// tokens.
#include <vector>

#include "cholesky/solve.h"
#include "cholesky_ext_calls/call_steps.h"
#include "common/message.h"
#include "common/token_words.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/solve_buffers.h"

namespace morvane::chol_ext {

namespace {

// One item of a token solve; `complex` says whether b and x are complex.
// Items run on any thread: the scratch is the item's own.
template <typename T>
Status solve_item(const chol::HeldSlot& held, int64_t mode, const RhsShape& shape, bool complex,
                  const double* b, double* x) {
  const int64_t cols = shape.nrhs * (complex && !is_complex_v<T> ? 2 : 1);
  std::vector<T> scratch;
  return chol::solve_with_factor(held.factor, mode, as_scalars<T>(b), shape.n, cols,
                                 as_scalars<T>(x), scratch);
}

// Each value set's factor is copied out of the pattern's working factor; the
// call's factors are held as one group (a vmapped batch stays together) once
// all of them are made, so a failed call holds nothing. With on_failure="nan"
// a value set that cannot be factored gets the token of a failed
// factorization, whose every use gives NaN. One value set that a held factor
// was made from gets that factor's token again.
Status chol_factor(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result token, int64_t n,
                   int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  MORVANE_RETURN_IF_ERROR(check_result(kPrefix, "token", token, 4 * m.batch));
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  const ItemFailures failures(OnFailure::kRaise, m.batched);
  return with_scalar(m.type.complex, [&](auto scalar) {
    using T = decltype(scalar);
    chol::SharedEngineGuard guard;
    MORVANE_ASSIGN_OR_RETURN(chol::CholPattern* p,
                             chol::lookup_pattern(coo_index(ai, aj, n), chol::xtype_of<T>));
    const T* first = as_scalars<T>(values);
    int64_t reused[2];
    if (!m.batched && chol::find_held_values(*p, first, reused)) {
      split_token(reused, token->typed_data());
      return Status::Ok();
    }
    const double rtol = symmetry_rtol(m.type);
    // Items run on the worker pool, one working factor per run of equal
    // value sets, whose items share one held copy.
    std::vector<chol::HeldCopyRef> copies(static_cast<size_t>(m.batch));
    const ItemRuns runs(first, sizeof(T) * static_cast<size_t>(m.nnz), m.batch);
    MORVANE_RETURN_IF_ERROR(threads::run_units(runs.units(), [&](int64_t u) -> Status {
      const int64_t begin = runs.begin(u);
      auto w = chol::lend_factor(*p, first + begin * m.nnz);
      if (!w.ok()) return failures.settle(std::move(w).status(), begin);
      const T* item = first + begin * m.nnz;
      Status s = factorize_checked(*p, **w, item, rtol);
      chol::HeldCopyRef copy;
      if (!s.ok() && failing == OnFailure::kNan &&
          s.matrix_failure() != MatrixFailure::kNone) {
        copy = chol::failed_factor(*p);
      } else if (!s.ok()) {
        return failures.settle(std::move(s), begin);
      } else {
        StatusOr<chol::HeldCopyRef> made = chol::copy_working_factor(*p, **w, item);
        if (!made.ok()) return failures.settle(std::move(made).status(), begin);
        copy = std::move(*made);
      }
      for (int64_t k = begin; k < runs.end(u); ++k) copies[static_cast<size_t>(k)] = copy;
      return Status::Ok();
    }));
    // Every item is settled: only now are ids taken, so a failed call holds
    // nothing.
    std::vector<int64_t> words(2 * copies.size());
    chol::hold_group(*p, std::move(copies), words.data());
    for (int64_t k = 0; k < m.batch; ++k) {
      split_token(words.data() + 2 * k, token->typed_data() + 4 * k);
    }
    return Status::Ok();
  });
}

Status chol_token_solve(S32Buffer token, AnyBuffer b, AnyResult x, int64_t mode) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  if (!valid_solve_mode(mode)) return kPrefix.invalid("invalid solve mode");
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_token_rhs(kPrefix, t, b, x));
  // A real factor solves a complex x too, column pairs as real columns.
  const WideRhs rhs(b, r, value_type(x->element_type())->complex);
  ItemFailures failures = token_failures(t);
  ItemResult out(x, rhs.step(), failures);
  return out.finish(t.batch, for_each_token(t, failures, [&](chol::CholPattern& p,
                                                             const chol::HeldSlot& held,
                                                             int64_t k) {
    MORVANE_RETURN_IF_ERROR(check_factor_rows(kPrefix, r.shape.n, p.n));
    if (p.xtype == CHOLMOD_COMPLEX && !rhs.complex()) {
      return kPrefix.invalid("result x must be complex for a complex factor");
    }
    MORVANE_RETURN_IF_ERROR(usable(held));
    if (p.xtype == CHOLMOD_COMPLEX) {
      return solve_item<complex128>(held, mode, r.shape, true, rhs.item(k), out.item(k));
    }
    return solve_item<double>(held, mode, r.shape, rhs.complex(), rhs.item(k), out.item(k));
  }));
}

Status chol_token_logdet(S32Buffer token, AnyResult logdet) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  MORVANE_RETURN_IF_ERROR(check_value_result(kPrefix, "logdet", logdet, false, t.batch));
  ResultDoubles out(logdet);
  ItemFailures failures = token_failures(t);
  failures.add(out.data(), 1);
  Status s = for_each_token(t, failures, [&](chol::CholPattern&, const chol::HeldSlot& held,
                                             int64_t k) {
    MORVANE_RETURN_IF_ERROR(usable(held));
    out.data()[k] = held.logdet;
    return Status::Ok();
  });
  out.finish(t.batch);
  return s;
}

// Frees the factors the tokens name (a no-op for a token already freed,
// evicted or cleared): what the factor objects' free() and their collection
// call, as a computation, so that it runs after every computation dispatched
// before it that may still use them.
Status chol_token_free(S32Buffer token) {
  MORVANE_ASSIGN_OR_RETURN(const TokenOperand t, read_tokens(token));
  chol::SharedEngineGuard guard;  // the registries have locks of their own
  for (int64_t k = 0; k < t.batch; ++k) chol::free_token(t.words.pair(k));
  return Status::Ok();
}

}  // namespace
}  // namespace morvane::chol_ext

MORVANE_DEFINE_ENTRY(chol_factor, chol_ext::chol_factor,
                     any_coo_operands()
                         .Ret<S32Buffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("on_failure"),
                     chol::kPrefix)
MORVANE_DEFINE_ENTRY(chol_token_solve, chol_ext::chol_token_solve,
                     token_operand()
                         .Arg<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("mode"),
                     chol::kPrefix)
MORVANE_DEFINE_ENTRY(chol_token_logdet, chol_ext::chol_token_logdet,
                     token_operand().Ret<AnyBuffer>(), chol::kPrefix)
MORVANE_DEFINE_ENTRY(chol_token_free, chol_ext::chol_token_free, token_operand(),
                     chol::kPrefix)
