#include <algorithm>
#include <complex>

#include "cholesky/prefix.h"
#include "cholesky/selinv_sweeps.h"
#include "common/dense_blas.h"
#include "common/message.h"
#include "common/scalar.h"

namespace morvane::chol {

namespace {

// Diagonal blocks up to this many columns are inverted here rather than by
// LAPACK, whose per-call cost (and, in OpenBLAS, thread start-up) dominates
// for the many small supernodes near the leaves.
constexpr int32_t kSmallBlock = 24;

// Lower triangle of (L L^H)^-1 for a small lower triangular L (k <= kSmallBlock)
// into z; false when L has a zero on its diagonal.
template <typename T>
bool small_inverse_gram(const T* l, T* z, int32_t k, int32_t ld) {
  T inv[kSmallBlock * kSmallBlock];  // L^-1, column-major, leading dimension k
  T recip[kSmallBlock];
  for (int32_t p = 0; p < k; ++p) {
    const T d = l[p + static_cast<int64_t>(p) * ld];
    if (d == T(0.0)) return false;
    recip[p] = T(1.0) / d;
  }
  // Column j of L^-1 by forward substitution, column-oriented so that the
  // inner loop runs down contiguous columns of L.
  for (int32_t j = 0; j < k; ++j) {
    T* x = inv + j * k;
    std::fill(x, x + k, T(0.0));
    x[j] = T(1.0);
    for (int32_t p = j; p < k; ++p) {
      const T* col = l + static_cast<int64_t>(p) * ld;
      const T xp = x[p] * recip[p];
      x[p] = xp;
      for (int32_t i = p + 1; i < k; ++i) x[i] -= col[i] * xp;
    }
  }
  for (int32_t j = 0; j < k; ++j) {
    const T* cj = inv + j * k;
    for (int32_t i = j; i < k; ++i) {
      const T* ci = inv + i * k;
      T acc = T(0.0);
      for (int32_t p = i; p < k; ++p) acc += conj_of(ci[p]) * cj[p];
      z[i + static_cast<int64_t>(j) * ld] = acc;
    }
  }
  return true;
}

template <typename T>
struct SuperSweep {
  const int32_t* super;
  const int32_t* pi;
  const int32_t* px;
  const int32_t* s;
  const T* lx;
  T* z;
  T* gather;
  T* panel;
  const SelinvPlan& plan;

  // Lower triangle of Z(R,R) (r-by-r, column-major) from the ancestors.
  void gather_rr(int32_t J, const int32_t* R, int32_t r) const {
    for (int32_t g = plan.seg_begin[J]; g < plan.seg_begin[J + 1]; ++g) {
      const int32_t K = plan.seg_super[g];
      const int32_t q0 = plan.seg_first[g];
      const int64_t ld = pi[K + 1] - pi[K];
      const T* zk = z + px[K];
      const int32_t* rel = plan.rel.data() + plan.seg_rel[g];
      for (int32_t q = q0; q < plan.seg_end[g]; ++q) {
        // Column q of Z(R,R) from row q down: rows R[q..r) of column R[q].
        const T* col = zk + (R[q] - super[K]) * ld;
        const int32_t* pos = rel + (q - q0);
        T* out = gather + static_cast<int64_t>(q) * r + q;
        for (int32_t t = 0; t < r - q; ++t) out[t] = col[pos[t]];
      }
    }
  }

  // The diagonal block of Z starts as (L(J,J) L(J,J)^H)^-1.
  bool invert_diagonal_block(const T* lj, T* zj, int32_t k, int32_t ld) const {
    if (k <= kSmallBlock) return small_inverse_gram(lj, zj, k, ld);
    for (int32_t c = 0; c < k; ++c) {
      std::copy(lj + static_cast<int64_t>(c) * ld + c, lj + static_cast<int64_t>(c) * ld + k,
                zj + static_cast<int64_t>(c) * ld + c);
    }
    return blas::potri_lower(k, zj, ld) == 0;
  }

  // Upper triangle mirrors the lower; the diagonal is real.
  static void mirror(T* zj, int32_t k, int32_t ld) {
    for (int32_t c = 0; c < k; ++c) {
      T* col = zj + static_cast<int64_t>(c) * ld;
      col[c] = real_part(col[c]);
      for (int32_t m = c + 1; m < k; ++m) {
        zj[c + static_cast<int64_t>(m) * ld] = conj_of(col[m]);
      }
    }
  }

  // Z(R,R) in full: the upper triangle from the lower one.
  void mirror_gathered(int32_t r) const {
    for (int32_t q = 0; q < r; ++q) {
      const T* col = gather + static_cast<int64_t>(q) * r;
      for (int32_t m = q + 1; m < r; ++m) {
        gather[q + static_cast<int64_t>(m) * r] = conj_of(col[m]);
      }
    }
  }

  bool supernode(int32_t J) const {
    const int32_t k = super[J + 1] - super[J];
    const int32_t ld = pi[J + 1] - pi[J];
    const int32_t r = ld - k;
    const T* lj = lx + px[J];
    T* zj = z + px[J];
    if (!invert_diagonal_block(lj, zj, k, ld)) return false;
    if (r > 0) {
      gather_rr(J, s + pi[J] + k, r);
      mirror_gathered(r);
      for (int32_t c = 0; c < k; ++c) {
        std::copy(lj + static_cast<int64_t>(c) * ld + k, lj + static_cast<int64_t>(c + 1) * ld,
                  panel + static_cast<int64_t>(c) * r);
      }
      blas::trsm_right_lower(r, k, lj, ld, panel, r);
      blas::gemm(r, k, r, T(-1.0), gather, r, panel, r, T(0.0), zj + k, ld);
      blas::gemm_adjoint_a(k, k, r, T(-1.0), panel, r, zj + k, ld, T(1.0), zj, ld);
    }
    mirror(zj, k, ld);
    return true;
  }
};

}  // namespace

template <typename T>
void size_selinv_blocks(const SelinvPlan& plan, SelinvBlocks& blocks) {
  auto grow = [](std::vector<double>& v, size_t count) {
    if (v.size() < count) v.resize(count);
  };
  constexpr size_t d = doubles_per<T>;
  grow(blocks.z, std::max<size_t>(plan.values, 1) * d);
  grow(blocks.gather, std::max<size_t>(plan.max_gather, 1) * d);
  // The simplicial sweep keeps two columns in the panel.
  grow(blocks.panel, std::max<size_t>(plan.is_super ? plan.max_panel : 2 * plan.max_panel, 1) * d);
}

template <typename T>
Status supernodal_sweep(const cholmod_factor* L, const SelinvPlan& plan, SelinvBlocks& blocks) {
  const SuperSweep<T> sweep{static_cast<const int32_t*>(L->super),
                            static_cast<const int32_t*>(L->pi),
                            static_cast<const int32_t*>(L->px),
                            static_cast<const int32_t*>(L->s),
                            static_cast<const T*>(L->x),
                            values_of<T>(blocks.z),
                            values_of<T>(blocks.gather),
                            values_of<T>(blocks.panel),
                            plan};
  for (auto J = static_cast<int64_t>(L->nsuper) - 1; J >= 0; --J) {
    if (!sweep.supernode(static_cast<int32_t>(J))) {
      return Status::Internal(
          numbered(kPrefix("singular diagonal block in supernode "), J));
    }
  }
  return Status::Ok();
}

template void size_selinv_blocks<double>(const SelinvPlan&, SelinvBlocks&);
template void size_selinv_blocks<std::complex<double>>(const SelinvPlan&, SelinvBlocks&);
template Status supernodal_sweep<double>(const cholmod_factor*, const SelinvPlan&,
                                         SelinvBlocks&);
template Status supernodal_sweep<std::complex<double>>(const cholmod_factor*,
                                                       const SelinvPlan&, SelinvBlocks&);

}  // namespace morvane::chol
