#include "lu/lu_selinv_sweep.h"

#include <algorithm>
#include <complex>

#include "common/dense_blas.h"
#include "common/message.h"
#include "common/scalar.h"

namespace morvane::lu {

namespace {

// Supernodes whose step costs fewer multiply-adds than this run in the
// loops below: the factors of circuits and networks are mostly one-pivot
// supernodes with a few rows and columns, where a BLAS call costs more than
// its work.
constexpr int64_t kBlasWork = 4096;

template <typename T>
T* scalars(std::vector<double>& v) {
  return reinterpret_cast<T*>(v.data());
}

template <typename T>
const T* scalars(const std::vector<double>& v) {
  return reinterpret_cast<const T*>(v.data());
}

// Column-major m x k block with leading dimension ld.
template <typename T>
struct Block {
  T* a;
  int64_t ld;
  T& operator()(int64_t i, int64_t j) const { return a[i + j * ld]; }
};

// B = B * L^-1 for B m x k and L k x k lower triangular (unit diagonal when
// `unit`), column by column from the last.
template <typename T>
void solve_right_lower(Block<T> b, int64_t m, int64_t k, Block<const T> l, bool unit) {
  for (int64_t j = k - 1; j >= 0; --j) {
    T* bj = &b(0, j);
    for (int64_t a = j + 1; a < k; ++a) {
      const T f = l(a, j);
      if (f == T(0.0)) continue;
      const T* ba = &b(0, a);
      for (int64_t i = 0; i < m; ++i) bj[i] -= ba[i] * f;
    }
    if (!unit) {
      const T inv = T(1.0) / l(j, j);
      for (int64_t i = 0; i < m; ++i) bj[i] *= inv;
    }
  }
}

// D = U^-1 L^-1 (k x k, leading dimension k) for the unit lower triangle L
// of `lp` and the upper triangle U whose transpose is the lower triangle of
// `up`: U(a, b) = up(b, a).
template <typename T>
void inverse_small(Block<const T> lp, Block<const T> up, int64_t k, Block<T> d) {
  for (int64_t c = 0; c < k; ++c) {
    // Column c of L^-1: zero above c, one at c.
    for (int64_t a = 0; a < k; ++a) d(a, c) = a == c ? T(1.0) : T(0.0);
    for (int64_t m = c; m < k; ++m) {
      const T v = d(m, c);
      if (v == T(0.0)) continue;
      for (int64_t a = m + 1; a < k; ++a) d(a, c) -= lp(a, m) * v;
    }
    // Then U^-1 times it, by back substitution.
    for (int64_t a = k - 1; a >= 0; --a) {
      T acc = d(a, c);
      for (int64_t m = a + 1; m < k; ++m) acc -= up(m, a) * d(m, c);
      d(a, c) = acc / up(a, a);
    }
  }
}

// The same through LAPACK: L and U side by side in d, then getri with no
// row interchanges.
template <typename T>
Status inverse_blas(Block<const T> lp, Block<const T> up, int64_t k, Block<T> d, int* pivots,
                    T* work, int64_t lwork, Prefix prefix) {
  for (int64_t b = 0; b < k; ++b) {
    for (int64_t a = 0; a < k; ++a) d(a, b) = a > b ? lp(a, b) : up(b, a);
    pivots[b] = static_cast<int>(b + 1);
  }
  const int info = blas::getri(static_cast<int>(k), d.a, static_cast<int>(d.ld), pivots, work,
                               static_cast<int>(lwork));
  if (info == 0) return Status::Ok();
  return Status::Internal(
      numbered(prefix("getri failed in the selected inverse (info "), info, ")"));
}

template <typename T>
struct Sweep {
  const LuSelinvPlan& plan;
  T* panels;
  T* g;      // Z(K, I), c x r
  T* x;      // X, r x k
  T* y;      // Y^T, c x k
  T* d;      // k x k
  T* work;
  int* pivots;
  int64_t lwork;
  Prefix prefix;

  int32_t cols(int32_t J) const { return plan.first[J + 1] - plan.first[J]; }
  int32_t below_count(int32_t J) const {
    return static_cast<int32_t>(plan.below_ptr[J + 1] - plan.below_ptr[J]);
  }
  int32_t right_count(int32_t J) const {
    return static_cast<int32_t>(plan.right_ptr[J + 1] - plan.right_ptr[J]);
  }

  void gather(int32_t J, const int32_t* I, int32_t r, const int32_t* K, int32_t c) const {
    const auto ldg = static_cast<int64_t>(c);
    // Z(k, i), k >= i: column i of the upper panel of i's owner.
    for (int64_t s = plan.by_col_begin[J]; s < plan.by_col_begin[J + 1]; ++s) {
      const GatherSegment& seg = plan.by_col[s];
      const int32_t O = seg.owner;
      const int64_t ld = cols(O) + right_count(O);
      const int32_t* rel = plan.rel.data() + seg.rel_at;
      int32_t t = seg.partner_first;
      for (int32_t q = seg.begin; q < seg.end; ++q) {
        const int32_t i = I[q];
        while (t < c && K[t] < i) ++t;
        const T* col = panels + plan.upper_off[O] + (i - plan.first[O]) * ld;
        T* out = g + q * ldg;
        for (int32_t m = t; m < c; ++m) out[m] = col[rel[m - seg.partner_first]];
      }
    }
    // Z(k, i), k < i: row k of Z is column k of the lower panel of k's owner.
    for (int64_t s = plan.by_row_begin[J]; s < plan.by_row_begin[J + 1]; ++s) {
      const GatherSegment& seg = plan.by_row[s];
      const int32_t P = seg.owner;
      const int64_t ld = cols(P) + below_count(P);
      const int32_t* rel = plan.rel.data() + seg.rel_at;
      int32_t q = seg.partner_first;
      for (int32_t t = seg.begin; t < seg.end; ++t) {
        const int32_t kk = K[t];
        while (q < r && I[q] <= kk) ++q;
        const T* col = panels + plan.lower_off[P] + (kk - plan.first[P]) * ld;
        T* out = g + t;
        for (int32_t m = q; m < r; ++m) out[m * ldg] = col[rel[m - seg.partner_first]];
      }
    }
  }

  Status supernode(int32_t J) const {
    const int64_t k = cols(J), r = below_count(J), c = right_count(J);
    const int32_t* I = plan.below.data() + plan.below_ptr[J];
    const int32_t* K = plan.right.data() + plan.right_ptr[J];
    const Block<T> pl{panels + plan.lower_off[J], k + r};
    const Block<T> pu{panels + plan.upper_off[J], k + c};
    const Block<const T> lc{pl.a, pl.ld}, uc{pu.a, pu.ld};
    for (int64_t a = 0; a < k; ++a) {
      if (pu(a, a) == T(0.0)) return prefix.internal("zero pivot in the selected inverse");
    }
    const int64_t ldx = std::max<int64_t>(r, 1), ldy = std::max<int64_t>(c, 1);
    const Block<T> xb{x, ldx}, yb{y, ldy}, db{d, k};
    for (int64_t b = 0; b < k; ++b) {
      std::copy(&pl(k, b), &pl(k, b) + r, &xb(0, b));
      std::copy(&pu(k, b), &pu(k, b) + c, &yb(0, b));
    }
    const bool blas_step = k * (r * c + k * (r + c + k)) >= kBlasWork;
    if (blas_step) {
      blas::trsm_right_lower_unit(static_cast<int>(r), static_cast<int>(k), pl.a,
                                  static_cast<int>(pl.ld), x, static_cast<int>(ldx));
      blas::trsm_right_lower(static_cast<int>(c), static_cast<int>(k), pu.a,
                             static_cast<int>(pu.ld), y, static_cast<int>(ldy));
      MORVANE_RETURN_IF_ERROR(inverse_blas(lc, uc, k, db, pivots, work, lwork, prefix));
    } else {
      solve_right_lower(xb, r, k, lc, /*unit=*/true);
      solve_right_lower(yb, c, k, uc, /*unit=*/false);
      inverse_small(lc, uc, k, db);
    }
    gather(J, I, static_cast<int32_t>(r), K, static_cast<int32_t>(c));
    const Block<const T> gb{g, ldy};
    if (blas_step) {
      // Z(K,J) = -G X; Z(J,I)^T = -G^T Y^T; Z(J,J) = D - Z(J,I) X.
      blas::gemm(static_cast<int>(c), static_cast<int>(k), static_cast<int>(r), T(-1.0), g,
                 static_cast<int>(ldy), x, static_cast<int>(ldx), T(0.0), &pu(k, 0),
                 static_cast<int>(pu.ld));
      blas::gemm_transpose_a(static_cast<int>(r), static_cast<int>(k), static_cast<int>(c),
                             T(-1.0), g, static_cast<int>(ldy), y, static_cast<int>(ldy), T(0.0),
                             &pl(k, 0), static_cast<int>(pl.ld));
      blas::gemm_transpose_a(static_cast<int>(k), static_cast<int>(k), static_cast<int>(r),
                             T(-1.0), &pl(k, 0), static_cast<int>(pl.ld), x,
                             static_cast<int>(ldx), T(1.0), d, static_cast<int>(k));
    } else {
      for (int64_t b = 0; b < k; ++b) {
        T* zk = &pu(k, b);
        std::fill(zk, zk + c, T(0.0));
        for (int64_t q = 0; q < r; ++q) {
          const T f = xb(q, b);
          if (f == T(0.0)) continue;
          const T* gq = &gb(0, q);
          for (int64_t t = 0; t < c; ++t) zk[t] -= gq[t] * f;
        }
        const T* yc = &yb(0, b);
        for (int64_t q = 0; q < r; ++q) {
          const T* gq = &gb(0, q);
          T acc = T(0.0);
          for (int64_t t = 0; t < c; ++t) acc += gq[t] * yc[t];
          pl(k + q, b) = -acc;
        }
      }
      for (int64_t b = 0; b < k; ++b) {
        for (int64_t a = 0; a < k; ++a) {
          T acc = T(0.0);
          for (int64_t q = 0; q < r; ++q) acc += pl(k + q, a) * xb(q, b);
          db(a, b) -= acc;
        }
      }
    }
    for (int64_t b = 0; b < k; ++b) {
      for (int64_t a = 0; a < k; ++a) {
        pu(a, b) = db(a, b);
        pl(b, a) = db(a, b);
      }
    }
    return Status::Ok();
  }
};

}  // namespace

size_t LuSelinvBlocks::bytes() const {
  return 8 * (panels.capacity() + gather.capacity() + lower.capacity() + upper.capacity() +
              diag.capacity() + work.capacity()) +
         sizeof(int) * pivots.capacity();
}

template <typename T>
void size_blocks(const LuSelinvPlan& plan, LuSelinvBlocks& blocks) {
  constexpr size_t dp = doubles_per<T>;
  auto grow = [](std::vector<double>& v, size_t count) {
    if (v.size() < count) v.resize(count);
  };
  grow(blocks.panels, std::max<size_t>(static_cast<size_t>(plan.scalars), 1) * dp);
  grow(blocks.gather, std::max<size_t>(plan.max_gather, 1) * dp);
  grow(blocks.lower, std::max<size_t>(plan.max_lower, 1) * dp);
  grow(blocks.upper, std::max<size_t>(plan.max_upper, 1) * dp);
  grow(blocks.diag, std::max<size_t>(plan.max_diag, 1) * dp);
  // getri's workspace: a few blocks of its column panels.
  grow(blocks.work, std::max<size_t>(plan.max_diag, 64) * dp);
  size_t widest = 1;
  for (size_t J = 0; J + 1 < plan.first.size(); ++J) {
    widest = std::max<size_t>(widest, static_cast<size_t>(plan.first[J + 1] - plan.first[J]));
  }
  if (blocks.pivots.size() < widest) blocks.pivots.resize(widest);
}

template <typename T>
void scatter_factors(const LuSelinvPlan& plan, const LuFactors& f, LuSelinvBlocks& blocks) {
  T* panels = scalars<T>(blocks.panels);
  std::fill(panels, panels + plan.scalars, T(0.0));
  const T* lx = scalars<T>(f.lower.x);
  const T* ux = scalars<T>(f.upper.x);
  // L by column or by row, U by column: the line and the index tell the
  // entry's pivot row and column.
  const CompressedTriangle& lower = f.lower;
  for (int64_t line = 0; line < f.n; ++line) {
    for (int32_t p = lower.ptr[line]; p < lower.ptr[line + 1]; ++p) {
      const int32_t pos = plan.lower_pos[p];
      if (pos < 0) continue;
      const int64_t j = lower.by_row ? lower.idx[p] : line;
      panels[plan.column_base[j] + pos] = lx[p];
    }
  }
  const CompressedTriangle& upper = f.upper;
  for (int64_t j = 0; j < f.n; ++j) {
    for (int32_t p = upper.ptr[j]; p < upper.ptr[j + 1]; ++p) {
      const int32_t pos = plan.upper_pos[p];
      if (pos >= 0) panels[plan.row_base[upper.idx[p]] + pos] = ux[p];
    }
  }
  const T* udiag = scalars<T>(f.udiag);
  for (size_t J = 0; J + 1 < plan.first.size(); ++J) {
    const int64_t k = plan.first[J + 1] - plan.first[J];
    const int64_t ldl = k + plan.below_ptr[J + 1] - plan.below_ptr[J];
    const int64_t ldu = k + plan.right_ptr[J + 1] - plan.right_ptr[J];
    for (int64_t a = 0; a < k; ++a) {
      panels[plan.lower_off[J] + a * ldl + a] = T(1.0);
      panels[plan.upper_off[J] + a * ldu + a] = udiag[plan.first[J] + a];
    }
  }
}

template <typename T>
Status selinv_sweep(const LuSelinvPlan& plan, LuSelinvBlocks& blocks, Prefix prefix) {
  const Sweep<T> sweep{plan,
                       scalars<T>(blocks.panels),
                       scalars<T>(blocks.gather),
                       scalars<T>(blocks.lower),
                       scalars<T>(blocks.upper),
                       scalars<T>(blocks.diag),
                       scalars<T>(blocks.work),
                       blocks.pivots.data(),
                       static_cast<int64_t>(blocks.work.size() / doubles_per<T>),
                       prefix};
  for (auto J = static_cast<int64_t>(plan.first.size()) - 2; J >= 0; --J) {
    MORVANE_RETURN_IF_ERROR(sweep.supernode(static_cast<int32_t>(J)));
  }
  return Status::Ok();
}

template <typename T>
void read_entries(const LuSelinvPlan& plan, const LuSelinvBlocks& blocks, const LuFactors& f,
                  T* out) {
  const T* panels = scalars<T>(blocks.panels);
  for (size_t e = 0; e < plan.entry_at.size(); ++e) {
    const int64_t at = plan.entry_at[e];
    out[e] = at < 0 ? T(0.0) : panels[at] * f.row_factor[plan.entry_pivot[e]];
  }
}

template void size_blocks<double>(const LuSelinvPlan&, LuSelinvBlocks&);
template void size_blocks<complex128>(const LuSelinvPlan&, LuSelinvBlocks&);
template void scatter_factors<double>(const LuSelinvPlan&, const LuFactors&, LuSelinvBlocks&);
template void scatter_factors<complex128>(const LuSelinvPlan&, const LuFactors&,
                                          LuSelinvBlocks&);
template Status selinv_sweep<double>(const LuSelinvPlan&, LuSelinvBlocks&, Prefix);
template Status selinv_sweep<complex128>(const LuSelinvPlan&, LuSelinvBlocks&, Prefix);
template void read_entries<double>(const LuSelinvPlan&, const LuSelinvBlocks&, const LuFactors&,
                                   double*);
template void read_entries<complex128>(const LuSelinvPlan&, const LuSelinvBlocks&,
                                       const LuFactors&, complex128*);

}  // namespace morvane::lu
