#include <algorithm>
#include <complex>

#include "cholesky/selinv_sweeps.h"
#include "common/scalar.h"

namespace morvane::chol {

namespace {

template <typename T>
struct SimplicialSweep {
  const int32_t* p;
  const int32_t* li;
  const int32_t* cnt;
  const T* lx;
  bool is_ll;
  T* z;
  T* u;  // the column of the unit-diagonal factor
  T* f;  // Z(S,S) u
  int32_t* marks;

  // f = Z(S,S) u from the lower triangle of Z(S,S): marks give each row of
  // S its position, and the walk down column rows[k] of Z picks out the rows
  // of S below rows[k] (all of them lie in that column's structure).
  void multiply(const int32_t* rows, int32_t c) const {
    std::fill(f, f + c, T(0.0));
    for (int32_t m = 0; m < c; ++m) marks[rows[m]] = m;
    for (int32_t k = 0; k < c; ++k) {
      const int32_t head = p[rows[k]];
      const int32_t end = head + cnt[rows[k]];
      const T uk = u[k];
      T fk = f[k] + z[head] * uk;
      for (int32_t q = head + 1; q < end; ++q) {
        const int32_t m = marks[li[q]];
        if (m < 0) continue;
        const T v = z[q];
        f[m] += v * uk;
        fk += conj_of(v) * u[m];
      }
      f[k] = fk;
    }
    for (int32_t m = 0; m < c; ++m) marks[rows[m]] = -1;
  }

  void column(int32_t j) const {
    const int32_t h = p[j];
    const int32_t c = cnt[j] - 1;
    const int32_t* rows = li + h + 1;
    const double diag = real_part(lx[h]);
    const double d = is_ll ? diag * diag : diag;
    const double scale = is_ll ? 1.0 / diag : 1.0;
    for (int32_t m = 0; m < c; ++m) u[m] = lx[h + 1 + m] * scale;
    multiply(rows, c);
    double zjj = 1.0 / d;
    for (int32_t m = 0; m < c; ++m) {
      z[h + 1 + m] = -f[m];
      zjj += real_part(conj_of(f[m]) * u[m]);
    }
    z[h] = zjj;
  }
};

}  // namespace

template <typename T>
Status simplicial_sweep(const cholmod_factor* L, const SelinvPlan& plan, SelinvBlocks& blocks) {
  T* panel = values_of<T>(blocks.panel);
  blocks.marks.assign(L->n, -1);
  const SimplicialSweep<T> sweep{static_cast<const int32_t*>(L->p),
                                 static_cast<const int32_t*>(L->i),
                                 static_cast<const int32_t*>(L->nz),
                                 static_cast<const T*>(L->x),
                                 L->is_ll != 0,
                                 values_of<T>(blocks.z),
                                 panel,
                                 panel + plan.max_panel,
                                 blocks.marks.data()};
  for (auto j = static_cast<int64_t>(L->n) - 1; j >= 0; --j) sweep.column(static_cast<int32_t>(j));
  return Status::Ok();
}

template Status simplicial_sweep<double>(const cholmod_factor*, const SelinvPlan&,
                                         SelinvBlocks&);
template Status simplicial_sweep<std::complex<double>>(const cholmod_factor*,
                                                       const SelinvPlan&, SelinvBlocks&);

}  // namespace morvane::chol
