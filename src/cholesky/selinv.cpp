#include "cholesky/selinv.h"

#include <algorithm>
#include <vector>

#include "cholesky/prefix.h"

namespace morvane::chol {

namespace {

// The simplicial LDL' factor as the sweep reads it: the diagonal D(j, j)
// first in each column, then the strictly lower entries in ascending rows.
struct LdlView {
  int64_t n;
  const int32_t* p;
  const int32_t* i;
  const double* x;
  const int32_t* perm;

  explicit LdlView(const cholmod_factor* F)
      : n(static_cast<int64_t>(F->n)),
        p(static_cast<const int32_t*>(F->p)),
        i(static_cast<const int32_t*>(F->i)),
        x(static_cast<const double*>(F->x)),
        perm(static_cast<const int32_t*>(F->Perm)) {}
};

// Column r of Z into the dense work column; only the column's own pattern is
// touched so that clearing it again costs the same.
void scatter_column(const LdlView& F, const std::vector<double>& Z, int32_t r,
                    std::vector<double>& W) {
  W[r] = Z[F.p[r]];
  for (int32_t q = F.p[r] + 1; q < F.p[r + 1]; ++q) W[F.i[q]] = Z[q];
}

void clear_column(const LdlView& F, int32_t r, std::vector<double>& W) {
  W[r] = 0.0;
  for (int32_t q = F.p[r] + 1; q < F.p[r + 1]; ++q) W[F.i[q]] = 0.0;
}

// Z(S, j) = -Z(S, S) L(S, j) and Z(j, j) = 1/D(j, j) - L(S, j)' Z(S, j) for
// the row set S of column j. Every column r in S lies after j and is final,
// and the rows of S below r all belong to column r's pattern, so only
// entries on the factor's pattern are ever read.
void sweep_column(const LdlView& F, int32_t j, std::vector<double>& Z,
                  std::vector<double>& W, std::vector<double>& f) {
  const int32_t h = F.p[j];
  const int32_t c = F.p[j + 1] - h - 1;
  const int32_t* rows = F.i + h + 1;
  const double* l = F.x + h + 1;
  f.assign(static_cast<size_t>(c), 0.0);
  for (int32_t k = 0; k < c; ++k) {
    scatter_column(F, Z, rows[k], W);
    // f[k] is carried in a register: the same additions in the same order,
    // without a store and reload of f[k] on every step.
    double fk = f[k] + W[rows[k]] * l[k];
    for (int32_t m = k + 1; m < c; ++m) {
      const double v = W[rows[m]];
      f[m] += v * l[k];
      fk += v * l[m];
    }
    f[k] = fk;
    clear_column(F, rows[k], W);
  }
  double d = 1.0 / F.x[h];
  for (int32_t k = 0; k < c; ++k) {
    Z[h + 1 + k] = -f[k];
    d = d - (-f[k]) * l[k];
  }
  Z[h] = d;
}

// Entry (a, b) of the permuted inverse, answered from the lower triangle.
double lookup(const LdlView& F, const std::vector<double>& Z, int32_t a,
              int32_t b) {
  const int32_t lo = std::min(a, b);
  const int32_t hi = std::max(a, b);
  if (lo == hi) return Z[F.p[lo]];
  for (int32_t q = F.p[lo] + 1; q < F.p[lo + 1]; ++q) {
    if (F.i[q] == hi) return Z[q];
  }
  return 0.0;
}

}  // namespace

Status ensure_selinv_factor(CholPattern& p) {
  if (p.selinv_factor && p.selinv_version == p.work().numeric_version) return Status::Ok();
  p.selinv_factor.reset();  // the stale copy goes before the new one is made
  p.selinv_factor.reset(cholmod_copy_factor(p.work().L.get(), common()));
  if (!p.selinv_factor) return kPrefix.internal("cholmod_copy_factor failed");
  // A failed conversion leaves the copy attached with the old version, so
  // the next call treats it as stale and copies again.
  if (!cholmod_change_factor(CHOLMOD_REAL, /*to_ll=*/false, /*to_super=*/false,
                             /*to_packed=*/true, /*to_monotonic=*/true,
                             p.selinv_factor.get(), common())) {
    return kPrefix.internal("cholmod_change_factor failed");
  }
  p.selinv_version = p.work().numeric_version;
  return Status::Ok();
}

Status selected_inverse(CholPattern& p, int64_t nnz, double* zx) {
  Status s = ensure_selinv_factor(p);
  if (!s.ok()) return s;
  const LdlView F(p.selinv_factor.get());
  std::vector<double> Z(static_cast<size_t>(F.p[F.n]), 0.0);
  std::vector<double> W(static_cast<size_t>(F.n), 0.0);
  std::vector<double> f;
  for (int64_t j = F.n - 1; j >= 0; --j) {
    sweep_column(F, static_cast<int32_t>(j), Z, W, f);
  }
  std::vector<int32_t> pinv(static_cast<size_t>(F.n));
  for (int64_t k = 0; k < F.n; ++k) pinv[F.perm[k]] = static_cast<int32_t>(k);
  for (int64_t e = 0; e < nnz; ++e) {
    zx[e] = lookup(F, Z, pinv[p.ai_copy[e]], pinv[p.aj_copy[e]]);
  }
  return Status::Ok();
}

}  // namespace morvane::chol
