// chol_selinv and chol_token_diag_inv: the selected inverse read from the
// numeric factor itself (supernodal or simplicial, as CHOLMOD made it), so
// values that were just factorized are inverted without a new factorization
// or a copy of the factor.
#include <algorithm>
#include <vector>

#include "cholesky/pattern_selinv.h"
#include "cholesky_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "common/message.h"
#include "common/token_words.h"

namespace morvane::chol_ext {

namespace {

// What one item of chol_selinv writes: the entries at A's positions (in
// A's scalar) or the real diagonal.
template <typename T>
Status inverse_item(chol::CholPattern& p, bool diag_only, double* out) {
  return diag_only ? chol::inverse_diagonal<T>(p, p.L.get(), out)
                   : chol::inverse_at_entries<T>(p, p.L.get(), as_scalars<T>(out));
}

Status check_factor_dimension(int64_t n, const cholmod_factor* F) {
  if (n == static_cast<int64_t>(F->n)) return Status::Ok();
  return Status::Invalid(numbered(
      numbered("morvane: diag has ", n, " entries per factor but the factor token's matrix has dimension "),
      static_cast<int64_t>(F->n)));
}


// A^-1 at A's COO entries (in A's dtype), or with diag_only its n diagonal
// entries (real), per value set; also log det A, from the same factorization.
ffi::Error chol_selinv(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult zx,
                       AnyResult logdet, int64_t n, int64_t diag_only) {
  MatrixOperand m;
  if (auto err = read_matrix(kPrefix, ai, aj, ax, m)) return std::move(*err);
  const bool diag = diag_only != 0;
  const bool complex_out = m.type.complex && !diag;
  const int64_t per_item = diag ? std::max<int64_t>(n, 0) : m.nnz;
  if (auto err = check_value_result("Zx", zx, complex_out, m.batch * per_item)) {
    return std::move(*err);
  }
  if (auto err = check_value_result("logdet", logdet, false, m.batch)) return std::move(*err);
  std::vector<double> ax_wide;
  const double* values = widened(ax, ax_wide);
  const int64_t step = per_item * (complex_out ? 2 : 1);
  ResultDoubles out(zx);
  ResultDoubles logdets(logdet);
  Status s = with_scalar(m.type.complex, [&](auto scalar) {
    using T = decltype(scalar);
    return for_each_factorized<T>(
        coo_index(ai, aj, m.nnz, n), m, values, [&](chol::CholPattern& p, int64_t k) {
          logdets.data()[k] = p.logdet;
          return inverse_item<T>(p, diag, out.data() + k * step);
        });
  });
  out.finish(m.batch * step);
  logdets.finish(m.batch);
  return to_ffi_error(std::move(s));
}

// The diagonal of A^-1 (real) for the factors that tokens name.
ffi::Error chol_token_diag_inv(S32Buffer token, AnyResult diag, int64_t n) {
  TokenOperand t;
  if (auto err = read_tokens(token, t)) return std::move(*err);
  const int64_t per_item = std::max<int64_t>(n, 0);
  if (auto err = check_value_result("diag", diag, false, t.batch * per_item)) {
    return std::move(*err);
  }
  TokenWords words(token.typed_data(), t.batch);
  ResultDoubles out(diag);
  Status s = for_each_token(words, t.batch, [&](chol::CholPattern& p, chol::FactorSlot& slot,
                                                int64_t k) {
    Status item = check_factor_dimension(n, slot.factor.get());
    if (!item.ok()) return item;
    double* dst = out.data() + k * per_item;
    return p.xtype == CHOLMOD_COMPLEX
               ? chol::inverse_diagonal<complex128>(p, slot.factor.get(), dst)
               : chol::inverse_diagonal<double>(p, slot.factor.get(), dst);
  });
  out.finish(t.batch * per_item);
  return to_ffi_error(std::move(s));
}

}  // namespace
}  // namespace morvane::chol_ext

MORVANE_DEFINE_ENTRY(chol_selinv, chol_ext::chol_selinv,
                     any_coo_operands()
                         .Ret<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("diag_only"),
                     chol::kPrefix)
MORVANE_DEFINE_ENTRY(chol_token_diag_inv, chol_ext::chol_token_diag_inv,
                     token_operand().Ret<AnyBuffer>().Attr<int64_t>("n"),
                     chol::kPrefix)
