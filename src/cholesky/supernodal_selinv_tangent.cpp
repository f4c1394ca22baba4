// The selected inverse's derivative on a supernodal LL' factor, supernode by
// supernode with dense BLAS-3 blocks, as the selected inverse itself runs
// (src/cholesky/supernodal_selinv.cpp). With J a supernode's columns and R
// its rows below them:
//
// 1. the factorization's tangent, right-looking: with dC the tangent of
//    J's panel once every descendant has updated it,
//      dL(J,J) = L(J,J) Phi(L(J,J)^-1 dC(J,J) L(J,J)^-T)  (Phi: the lower
//                triangle, its diagonal halved),
//      dL(R,J) = (dC(R,J) - L(R,J) dL(J,J)') L(J,J)^-T,
//    then each ancestor's panel loses dL(R,J) L(R',J)' + L(R,J) dL(R',J)'
//    on the rows R' of R in its columns (the plan's segments);
// 2. the tangent of Z(R,J) = -Z(R,R) Y and Z(J,J) = W - Y' Z(R,J), with
//    Y = L(R,J) L(J,J)^-1 and W = (L(J,J) L(J,J)')^-1:
//      dY = (dL(R,J) - Y dL(J,J)) L(J,J)^-1,
//      dZ(R,J) = -dZ(R,R) Y - Z(R,R) dY,
//      dW = -L(J,J)^-T (M + M') L(J,J)^-1 with M = L(J,J)^-1 dL(J,J),
//      dZ(J,J) = dW - dY' Z(R,J) - Y' dZ(R,J),
//    from the last supernode to the first, Z(R,R) and dZ(R,R) gathered
//    from the ancestors' blocks through the plan.
#include <algorithm>

#include "cholesky/selinv_tangent.h"
#include "common/dense_blas.h"

namespace morvane::chol {

namespace {

struct Blocks {
  const int32_t* super;
  const int32_t* pi;
  const int32_t* px;
  const int32_t* s;
  const double* lx;
  const SelinvPlan& plan;

  int32_t cols(int32_t J) const { return super[J + 1] - super[J]; }
  int32_t rows(int32_t J) const { return pi[J + 1] - pi[J]; }

  // Z(R,R) (r-by-r, column-major, both triangles) for J's rows R, read
  // from the lower triangles of the ancestors' blocks of `src`.
  void gather(int32_t J, const double* src, double* out) const {
    const int32_t k = cols(J);
    const int32_t r = rows(J) - k;
    const int32_t* R = s + pi[J] + k;
    for (int32_t g = plan.seg_begin[J]; g < plan.seg_begin[J + 1]; ++g) {
      const int32_t K = plan.seg_super[g];
      const int32_t q0 = plan.seg_first[g];
      const int64_t ld = rows(K);
      const int32_t* rel = plan.rel.data() + plan.seg_rel[g];
      for (int32_t q = q0; q < plan.seg_end[g]; ++q) {
        const double* col = src + px[K] + (R[q] - super[K]) * ld;
        const int32_t* pos = rel + (q - q0);
        double* dst = out + static_cast<int64_t>(q) * r;
        for (int32_t t = 0; t < r - q; ++t) dst[q + t] = col[pos[t]];
      }
    }
    for (int32_t q = 0; q < r; ++q) {
      for (int32_t m = q + 1; m < r; ++m) {
        out[q + static_cast<int64_t>(m) * r] = out[m + static_cast<int64_t>(q) * r];
      }
    }
  }
};

// Step 1 for supernode J: dl holds dC on entry (dA plus the descendants'
// updates), dL after.
void factor_tangent(const Blocks& b, int32_t J, double* dl, SelinvTangentState& st) {
  const int32_t k = b.cols(J);
  const int32_t ld = b.rows(J);
  const int32_t r = ld - k;
  const double* lj = b.lx + b.px[J];
  double* dj = dl + b.px[J];
  double* w = st.block.data();
  for (int32_t c = 0; c < k; ++c) {
    for (int32_t i = c; i < k; ++i) {
      const double v = dj[i + static_cast<int64_t>(c) * ld];
      w[i + c * k] = v;
      w[c + i * k] = v;
    }
  }
  blas::trsm_left_lower(k, k, lj, ld, w, k, false);
  blas::trsm_right_lower_adjoint(k, k, lj, ld, w, k);
  for (int32_t c = 0; c < k; ++c) {
    w[c + c * k] *= 0.5;
    std::fill(w + c * k, w + c * k + c, 0.0);
  }
  blas::trmm_left_lower(k, k, lj, ld, w, k);
  for (int32_t c = 0; c < k; ++c) {
    std::copy(w + c * k, w + (c + 1) * k, dj + static_cast<int64_t>(c) * ld);
  }
  if (r == 0) return;
  blas::gemm_adjoint_b(r, k, k, -1.0, lj + k, ld, dj, ld, 1.0, dj + k, ld);
  blas::trsm_right_lower_adjoint(r, k, lj, ld, dj + k, ld);
  const int32_t* R = b.s + b.pi[J] + k;
  double* u = st.gathered.data();
  for (int32_t g = b.plan.seg_begin[J]; g < b.plan.seg_begin[J + 1]; ++g) {
    const int32_t K = b.plan.seg_super[g];
    const int32_t q0 = b.plan.seg_first[g];
    const int32_t m = r - q0;
    const int32_t c = b.plan.seg_end[g] - q0;
    blas::gemm_adjoint_b(m, c, k, 1.0, dj + k + q0, ld, lj + k + q0, ld, 0.0, u, m);
    blas::gemm_adjoint_b(m, c, k, 1.0, lj + k + q0, ld, dj + k + q0, ld, 1.0, u, m);
    const int64_t ldk = b.rows(K);
    const int32_t* rel = b.plan.rel.data() + b.plan.seg_rel[g];
    for (int32_t t = 0; t < c; ++t) {
      double* target = dl + b.px[K] + (R[q0 + t] - b.super[K]) * ldk;
      const double* col = u + static_cast<int64_t>(t) * m;
      for (int32_t i = t; i < m; ++i) target[rel[i]] -= col[i];
    }
  }
}

// Step 2 for supernode J.
void inverse_tangent(const Blocks& b, int32_t J, const double* dl, const double* z, double* dz,
                     SelinvTangentState& st) {
  const int32_t k = b.cols(J);
  const int32_t ld = b.rows(J);
  const int32_t r = ld - k;
  const double* lj = b.lx + b.px[J];
  const double* dlj = dl + b.px[J];
  const double* zj = z + b.px[J];
  double* dzj = dz + b.px[J];
  double* m = st.block.data();
  double* dw = st.block2.data();
  for (int32_t c = 0; c < k; ++c) {
    std::copy(dlj + static_cast<int64_t>(c) * ld, dlj + static_cast<int64_t>(c) * ld + k,
              m + c * k);
  }
  blas::trsm_left_lower(k, k, lj, ld, m, k, false);
  for (int32_t c = 0; c < k; ++c) {
    for (int32_t i = 0; i < k; ++i) dw[i + c * k] = -(m[i + c * k] + m[c + i * k]);
  }
  blas::trsm_left_lower(k, k, lj, ld, dw, k, true);
  blas::trsm_right_lower(k, k, lj, ld, dw, k);
  if (r > 0) {
    double* y = st.panel.data();
    double* dy = st.panel2.data();
    for (int32_t c = 0; c < k; ++c) {
      const int64_t at = static_cast<int64_t>(c) * ld + k;
      std::copy(lj + at, lj + at + r, y + static_cast<int64_t>(c) * r);
      std::copy(dlj + at, dlj + at + r, dy + static_cast<int64_t>(c) * r);
    }
    blas::trsm_right_lower(r, k, lj, ld, y, r);
    blas::gemm(r, k, k, -1.0, y, r, dlj, ld, 1.0, dy, r);
    blas::trsm_right_lower(r, k, lj, ld, dy, r);
    double* zrr = st.gathered.data();
    double* dzrr = st.gathered2.data();
    b.gather(J, z, zrr);
    b.gather(J, dz, dzrr);
    blas::gemm(r, k, r, -1.0, dzrr, r, y, r, 0.0, dzj + k, ld);
    blas::gemm(r, k, r, -1.0, zrr, r, dy, r, 1.0, dzj + k, ld);
    blas::gemm_adjoint_a(k, k, r, -1.0, dy, r, zj + k, ld, 1.0, dw, k);
    blas::gemm_adjoint_a(k, k, r, -1.0, y, r, dzj + k, ld, 1.0, dw, k);
  }
  // The diagonal block in full: the lower triangle, mirrored.
  for (int32_t c = 0; c < k; ++c) {
    for (int32_t i = c; i < k; ++i) {
      const double v = dw[i + c * k];
      dzj[i + static_cast<int64_t>(c) * ld] = v;
      dzj[c + static_cast<int64_t>(i) * ld] = v;
    }
  }
}

template <typename V>
void grow(std::vector<V>& v, size_t count) {
  if (v.size() < count) v.resize(std::max<size_t>(count, 1));
}

}  // namespace

void supernodal_selinv_tangent(const cholmod_factor* L, const SelinvPlan& plan, const double* z,
                               SelinvTangentState& st) {
  const Blocks b{static_cast<const int32_t*>(L->super), static_cast<const int32_t*>(L->pi),
                 static_cast<const int32_t*>(L->px),    static_cast<const int32_t*>(L->s),
                 static_cast<const double*>(L->x),      plan};
  const auto nsuper = static_cast<int32_t>(L->nsuper);
  size_t square = 0;
  for (int32_t J = 0; J < nsuper; ++J) {
    square = std::max(square, static_cast<size_t>(b.cols(J)) * b.cols(J));
  }
  grow(st.block, square);
  grow(st.block2, square);
  grow(st.panel, plan.max_panel);
  grow(st.panel2, plan.max_panel);
  grow(st.gathered, plan.max_gather);
  grow(st.gathered2, plan.max_gather);
  double* dl = st.du.data();
  for (int32_t J = 0; J < nsuper; ++J) factor_tangent(b, J, dl, st);
  for (int32_t J = nsuper - 1; J >= 0; --J) inverse_tangent(b, J, dl, z, st.dz.data(), st);
}

}  // namespace morvane::chol
