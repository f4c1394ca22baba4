#include "cholesky/selinv_tangent.h"

#include <algorithm>

#include "cholesky/prefix.h"

namespace morvane::chol {

namespace {

template <typename V>
void grow(std::vector<V>& v, size_t count) {
  if (v.size() < count) v.resize(count);
}

// Column j of a supernodal or simplicial factor as one run of values from
// its diagonal entry down, with its row indices (CHOLMOD keeps them sorted).
void view_columns(const cholmod_factor* L, SelinvTangentState& st) {
  const size_t n = L->n;
  st.col_offset.resize(n);
  st.col_rows.resize(n);
  st.col_count.resize(n);
  if (L->is_super) {
    const auto* super = static_cast<const int32_t*>(L->super);
    const auto* pi = static_cast<const int32_t*>(L->pi);
    const auto* px = static_cast<const int32_t*>(L->px);
    const auto* s = static_cast<const int32_t*>(L->s);
    for (size_t K = 0; K < L->nsuper; ++K) {
      const int64_t ld = pi[K + 1] - pi[K];
      for (int32_t c = super[K]; c < super[K + 1]; ++c) {
        const int64_t k = c - super[K];
        st.col_offset[c] = px[K] + k * ld + k;
        st.col_rows[c] = s + pi[K] + k;
        st.col_count[c] = static_cast<int32_t>(ld - k);
      }
    }
  } else {
    const auto* p = static_cast<const int32_t*>(L->p);
    const auto* i = static_cast<const int32_t*>(L->i);
    const auto* nz = static_cast<const int32_t*>(L->nz);
    for (size_t c = 0; c < n; ++c) {
      st.col_offset[c] = p[c];
      st.col_rows[c] = i + p[c];
      st.col_count[c] = nz[c];
    }
  }
}

// U = L diag(L)^-1, D = diag(L)^2 for LL'; LDL' factors hold U and D already.
void unit_form(const cholmod_factor* L, SelinvTangentState& st) {
  const auto* x = static_cast<const double*>(L->x);
  for (size_t j = 0; j < L->n; ++j) {
    const int64_t h = st.col_offset[j];
    const double diag = x[h];
    const double scale = L->is_ll ? 1.0 / diag : 1.0;
    st.d[j] = L->is_ll ? diag * diag : diag;
    st.u[h] = 1.0;
    for (int32_t t = 1; t < st.col_count[j]; ++t) st.u[h + t] = x[h + t] * scale;
  }
}

// Links column k into the list of the row at its position pos[k].
inline void link(SelinvTangentState& st, int32_t k) {
  const int32_t row = st.col_rows[k][st.position[k]];
  st.next[k] = st.head[row];
  st.head[row] = k;
}

// Step 1: (dU, dD) from dA, which st.du holds on entry at the factor's
// positions. Left-looking: column j gathers the updates of every column k
// with U(j,k) != 0, found through lists linked by each column's next row.
void factor_tangent(size_t n, SelinvTangentState& st) {
  std::fill(st.head.begin(), st.head.begin() + n, -1);
  double* w = st.work.data();
  for (size_t jj = 0; jj < n; ++jj) {
    const auto j = static_cast<int32_t>(jj);
    const int64_t h = st.col_offset[j];
    const int32_t* rows = st.col_rows[j];
    const int32_t cnt = st.col_count[j];
    for (int32_t t = 0; t < cnt; ++t) w[rows[t]] = st.du[h + t];
    for (int32_t k = st.head[j]; k >= 0;) {
      const int32_t following = st.next[k];
      const int64_t hk = st.col_offset[k];
      const int32_t* rk = st.col_rows[k];
      const int32_t q = st.position[k];
      const double a = st.u[hk + q];
      const double da = st.du[hk + q];
      const double dk = st.d[k];
      const double ddk = st.dd[k];
      const double both = ddk * a + dk * da;
      const double scaled = dk * a;
      for (int32_t t = q; t < st.col_count[k]; ++t) {
        w[rk[t]] -= st.du[hk + t] * scaled + st.u[hk + t] * both;
      }
      if (++st.position[k] < st.col_count[k]) link(st, k);
      k = following;
    }
    const double ddj = w[j];
    const double dj = st.d[j];
    st.dd[j] = ddj;
    st.du[h] = 0.0;
    for (int32_t t = 1; t < cnt; ++t) st.du[h + t] = (w[rows[t]] - st.u[h + t] * ddj) / dj;
    for (int32_t t = 0; t < cnt; ++t) w[rows[t]] = 0.0;
    if (cnt > 1) {
      st.position[j] = 1;
      link(st, j);
    }
  }
}

// Step 2: dZ on the factor's structure from the last column to the first.
// g = Z(S,S) du + dZ(S,S) u from the lower triangles of Z and dZ: the walk
// down column rows[m] visits the rows of S below rows[m] (all inside that
// column's structure), marked with their positions in S.
void inverse_tangent(size_t n, const double* z, SelinvTangentState& st) {
  double* g = st.f.data();
  int32_t* marks = st.marks.data();
  for (auto jj = static_cast<int64_t>(n) - 1; jj >= 0; --jj) {
    const auto j = static_cast<int32_t>(jj);
    const int64_t h = st.col_offset[j];
    const int32_t c = st.col_count[j] - 1;
    const int32_t* rows = st.col_rows[j] + 1;
    const double* u = st.u.data() + h + 1;
    const double* du = st.du.data() + h + 1;
    std::fill(g, g + c, 0.0);
    for (int32_t m = 0; m < c; ++m) marks[rows[m]] = m;
    for (int32_t m = 0; m < c; ++m) {
      const int32_t col = rows[m];
      const int64_t hc = st.col_offset[col];
      const int32_t* rc = st.col_rows[col];
      const double um = u[m];
      const double dum = du[m];
      double gm = g[m] + z[hc] * dum + st.dz[hc] * um;
      for (int32_t q = 1; q < st.col_count[col]; ++q) {
        const int32_t t = marks[rc[q]];
        if (t < 0) continue;
        const double zv = z[hc + q];
        const double dzv = st.dz[hc + q];
        g[t] += zv * dum + dzv * um;
        gm += zv * du[t] + dzv * u[t];
      }
      g[m] = gm;
    }
    for (int32_t m = 0; m < c; ++m) marks[rows[m]] = -1;
    const double dj = st.d[j];
    double dzjj = -st.dd[j] / (dj * dj);
    for (int32_t m = 0; m < c; ++m) {
      st.dz[h + 1 + m] = -g[m];
      dzjj += g[m] * u[m] - z[h + 1 + m] * du[m];
    }
    st.dz[h] = dzjj;
  }
}

// Steps 1 and 2 column by column, for simplicial factors.
void column_selinv_tangent(const cholmod_factor* L, const double* z, SelinvTangentState& st) {
  const size_t n = L->n;
  grow(st.u, st.du.size());
  grow(st.d, n);
  grow(st.dd, n);
  grow(st.head, n);
  grow(st.next, n);
  grow(st.position, n);
  if (st.work.size() < n) st.work.assign(n, 0.0);
  if (st.marks.size() < n) st.marks.assign(n, -1);
  view_columns(L, st);
  int32_t longest = 0;
  for (size_t c = 0; c < n; ++c) longest = std::max(longest, st.col_count[c]);
  grow(st.f, static_cast<size_t>(longest));
  unit_form(L, st);
  factor_tangent(n, st);
  inverse_tangent(n, z, st);
}

}  // namespace

size_t SelinvTangentState::bytes() const {
  return 8 * (col_offset.capacity() + col_rows.capacity() + u.capacity() + d.capacity() +
              du.capacity() + dd.capacity() + dz.capacity() + work.capacity() + f.capacity() +
              block.capacity() + block2.capacity() + panel.capacity() + panel2.capacity() +
              gathered.capacity() + gathered2.capacity()) +
         4 * (col_count.capacity() + head.capacity() + next.capacity() + position.capacity() +
              marks.capacity());
}

void SelinvTangentState::release() { *this = SelinvTangentState(); }

Status selected_inverse_tangent(const cholmod_factor* L, const SelinvState& selinv,
                                const int32_t* ai, const int32_t* aj, const double* dax,
                                bool mirrored, SelinvTangentState& st, double* dzx) {
  if (L->xtype != CHOLMOD_REAL || L->dtype != CHOLMOD_DOUBLE || L->itype != CHOLMOD_INT ||
      (L->is_super && !L->is_ll) || !selinv.plan.built || selinv.plan.n != L->n) {
    return kPrefix.internal("unsupported factor form for the selected inverse's derivative");
  }
  const size_t values = selinv.plan.values;
  const std::vector<int64_t>& code = selinv.plan.entry_code;
  const double* z = reinterpret_cast<const double*>(selinv.blocks.z.data());
  grow(st.du, values);
  grow(st.dz, values);
  std::fill(st.du.begin(), st.du.begin() + values, 0.0);
  for (size_t e = 0; e < code.size(); ++e) {
    if (code[e] >= 0 && (mirrored || ai[e] <= aj[e])) st.du[code[e] >> 1] += dax[e];
  }
  if (L->is_super) {
    supernodal_selinv_tangent(L, selinv.plan, z, st);
  } else {
    column_selinv_tangent(L, z, st);
  }
  for (size_t e = 0; e < code.size(); ++e) dzx[e] = code[e] < 0 ? 0.0 : st.dz[code[e] >> 1];
  return Status::Ok();
}

}  // namespace morvane::chol
