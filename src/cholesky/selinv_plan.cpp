/*
 * Works out, from a CHOLMOD factor's index arrays, where the selected inverse finds and stores its
 * values. prepare_selinv_plan is the entry: it rejects factor forms it cannot read, keeps a plan
 * whose recorded layout still matches, and otherwise fills a fresh one through the supernodal or
 * simplicial builder. Both builders map A's indices through the inverse permutation and encode
 * each requested entry as an offset into the factor's value array.
 */
#include "cholesky/selinv_plan.h"

#include <algorithm>
#include <string>

#include "cholesky/prefix.h"

namespace morvane::chol {

namespace {

const int32_t* ints(const void* p) { return static_cast<const int32_t*>(p); }

void append(std::vector<int32_t>& out, const void* p, size_t count) {
  const int32_t* a = ints(p);
  out.insert(out.end(), a, a + count);
}

// The arrays that fix where every entry of L lives.
std::vector<int32_t> layout_of(const cholmod_factor* L) {
  std::vector<int32_t> out;
  // plan_fits compares the runs in this same order and with these lengths, so the two must change
  // together.
  if (L->is_super) {
    append(out, L->super, L->nsuper + 1);
    append(out, L->pi, L->nsuper + 1);
    append(out, L->px, L->nsuper + 1);
  } else {
    append(out, L->p, L->n + 1);
    append(out, L->nz, L->n);
  }
  return out;
}

size_t value_count(const cholmod_factor* L) { return L->is_super ? L->xsize : L->nzmax; }

// Compares `count` ints of `p` with the plan's layout from `at` on.
bool same_ints(const std::vector<int32_t>& layout, size_t at, const void* p, size_t count) {
  return std::equal(ints(p), ints(p) + count, layout.begin() + at);
}

bool plan_fits(const SelinvPlan& plan, const cholmod_factor* L, int64_t nnz) {
  // The row indices and the contents of ai and aj are not compared, only nnz, so a plan must stay
  // with the one pattern it was built for.
  if (!plan.built || plan.is_super != L->is_super || plan.n != L->n ||
      plan.values != value_count(L) ||
      plan.entry_code.size() != static_cast<size_t>(nnz)) {
    return false;
  }
  // Checked in place: the steady state allocates nothing.
  if (L->is_super) {
    const size_t m = L->nsuper + 1;
    // The size test has to come first, because same_ints reads the layout without a bounds check.
    return plan.layout.size() == 3 * m && same_ints(plan.layout, 0, L->super, m) &&
           same_ints(plan.layout, m, L->pi, m) && same_ints(plan.layout, 2 * m, L->px, m);
  }
  return plan.layout.size() == 2 * L->n + 1 && same_ints(plan.layout, 0, L->p, L->n + 1) &&
         same_ints(plan.layout, L->n + 1, L->nz, L->n);
}

// Supernodal structure as the plan reads it.
struct SuperView {
  const int32_t* super;
  const int32_t* pi;
  const int32_t* px;
  const int32_t* s;
  std::vector<int32_t> col_super;

  explicit SuperView(const cholmod_factor* L)
      : super(ints(L->super)), pi(ints(L->pi)), px(ints(L->px)), s(ints(L->s)),
        col_super(L->n) {
    for (size_t K = 0; K < L->nsuper; ++K) {
      std::fill(col_super.begin() + super[K], col_super.begin() + super[K + 1],
                static_cast<int32_t>(K));
    }
  }
  int32_t cols(int32_t K) const { return super[K + 1] - super[K]; }
  int32_t rows(int32_t K) const { return pi[K + 1] - pi[K]; }

  // Position of `row` in K's row list, or -1.
  int64_t row_position(int32_t K, int32_t row) const {
    const int32_t* first = s + pi[K];
    const int32_t* last = s + pi[K + 1];
    const int32_t* it = std::lower_bound(first, last, row);
    return (it != last && *it == row) ? it - first : -1;
  }
};

// Splits J's off-diagonal rows into runs by owning ancestor and records
// where each row from a run's start onwards sits in that ancestor.
// Where each column of A lies in L's order.
std::vector<int32_t> inverse_permutation(const cholmod_factor* L) {
  std::vector<int32_t> pinv(L->n);
  const int32_t* perm = ints(L->Perm);
  // perm[c] is the column of A placed at c, so perm {2, 0, 1} gives pinv {1, 2, 0}.
  for (size_t c = 0; c < L->n; ++c) pinv[perm[c]] = static_cast<int32_t>(c);
  return pinv;
}

Status plan_supernode(const SuperView& v, int32_t J, SelinvPlan& plan) {
  const int32_t k = v.cols(J);
  const int32_t r = v.rows(J) - k;
  const int32_t* R = v.s + v.pi[J] + k;
  plan.max_gather = std::max(plan.max_gather, static_cast<size_t>(r) * r);
  plan.max_panel = std::max(plan.max_panel, static_cast<size_t>(r) * k);
  for (int32_t q = 0; q < r;) {
    const int32_t K = v.col_super[R[q]];
    int32_t end = q;
    while (end < r && R[end] < v.super[K + 1]) ++end;
    plan.seg_super.push_back(K);
    plan.seg_first.push_back(q);
    plan.seg_end.push_back(end);
    // Each run stores positions for all rows from its start to the end of R, not just its own.
    // With r = 3 and runs [0, 2) and [2, 3), rel gains 3 + 1 entries and the second run starts 3
    // after the first.
    plan.seg_rel.push_back(static_cast<int64_t>(plan.rel.size()));
    // Both row lists ascend, so one forward walk finds every position.
    const int32_t* rows_k = v.s + v.pi[K];
    const int32_t nk = v.rows(K);
    int32_t t = 0;
    for (int32_t m = q; m < r; ++m) {
      while (t < nk && rows_k[t] < R[m]) ++t;
      if (t == nk || rows_k[t] != R[m]) {
        return kPrefix.internal("supernode rows missing from an ancestor");
      }
      plan.rel.push_back(t);
    }
    q = end;
  }
  // Closes J's range even when it has no off-diagonal rows, which then reads as empty; the leading
  // 0 comes from plan_supernodal.
  plan.seg_begin.push_back(static_cast<int32_t>(plan.seg_super.size()));
  return Status::Ok();
}

Status plan_supernodal(const cholmod_factor* L, const int32_t* ai, const int32_t* aj,
                       int64_t nnz, SelinvPlan& plan) {
  const SuperView v(L);
  const auto nsuper = static_cast<int32_t>(L->nsuper);
  plan.seg_begin.assign(1, 0);
  for (int32_t J = 0; J < nsuper; ++J) {
    Status s = plan_supernode(v, J, plan);
    if (!s.ok()) return s;
  }
  plan.diag_offset.resize(L->n);
  for (size_t c = 0; c < L->n; ++c) {
    const int32_t K = v.col_super[c];
    // Blocks are stored by columns, so one step down the diagonal is rows + 1 values: with px = 10
    // and 4 rows, the second column's diagonal is at 15.
    plan.diag_offset[c] =
        v.px[K] + static_cast<int64_t>(c - v.super[K]) * (v.rows(K) + 1);
  }
  const std::vector<int32_t> pinv = inverse_permutation(L);
  plan.entry_code.resize(static_cast<size_t>(nnz));
  for (int64_t e = 0; e < nnz; ++e) {
    const int32_t a = pinv[ai[e]];
    const int32_t b = pinv[aj[e]];
    const int32_t lo = std::min(a, b);
    const int32_t K = v.col_super[lo];
    const int64_t pos = v.row_position(K, std::max(a, b));
    // Only the lower triangle is stored, so the low bit tells that the wanted entry is the
    // mirrored one. With px = 10, 4 rows, the block's second column and pos = 3, the offset is 17
    // and the code 34, or 35 when a < b.
    plan.entry_code[e] =
        pos < 0 ? -1
                : 2 * (v.px[K] + static_cast<int64_t>(lo - v.super[K]) * v.rows(K) + pos) +
                      (a < b ? 1 : 0);
  }
  return Status::Ok();
}

Status plan_simplicial(const cholmod_factor* L, const int32_t* ai, const int32_t* aj,
                       int64_t nnz, SelinvPlan& plan) {
  const int32_t* p = ints(L->p);
  const int32_t* li = ints(L->i);
  const int32_t* cnt = ints(L->nz);
  int32_t longest = 0;
  plan.diag_offset.resize(L->n);
  for (size_t c = 0; c < L->n; ++c) {
    plan.diag_offset[c] = p[c];
    longest = std::max(longest, cnt[c]);
  }
  plan.max_panel = static_cast<size_t>(longest);
  const std::vector<int32_t> pinv = inverse_permutation(L);
  plan.entry_code.resize(static_cast<size_t>(nnz));
  for (int64_t e = 0; e < nnz; ++e) {
    const int32_t a = pinv[ai[e]];
    const int32_t b = pinv[aj[e]];
    const int32_t lo = std::min(a, b);
    const int32_t* first = li + p[lo];
    // The column ends by its count, not at p[lo + 1], since an unpacked factor may leave unused
    // room between columns.
    const int32_t* last = first + cnt[lo];
    const int32_t* it = std::lower_bound(first, last, std::max(a, b));
    plan.entry_code[e] =
        (it == last || *it != std::max(a, b)) ? -1 : 2 * (it - li) + (a < b ? 1 : 0);
  }
  return Status::Ok();
}

}  // namespace

size_t SelinvPlan::bytes() const {
  return 4 * (layout.size() + seg_begin.size() + seg_super.size() + seg_first.size() +
              seg_end.size() + rel.size()) +
         8 * (seg_rel.size() + diag_offset.size() + entry_code.size());
}

size_t SelinvBlocks::bytes() const {
  return 8 * (z.capacity() + gather.capacity() + panel.capacity()) + 4 * marks.capacity();
}

void SelinvState::release() {
  // Assigning fresh objects gives the memory back, which clear() would not, and resets built so
  // that the next prepare makes a new plan.
  plan = SelinvPlan();
  blocks = SelinvBlocks();
}

Status prepare_selinv_plan(const cholmod_factor* L, const int32_t* ai, const int32_t* aj,
                           int64_t nnz, SelinvPlan& plan) {
  // The index arrays are read as int32, and values must sit in one array: a pattern factor has
  // none, and a zomplex one keeps imaginary parts apart.
  if (L->itype != CHOLMOD_INT || L->xtype == CHOLMOD_PATTERN ||
      L->xtype == CHOLMOD_ZOMPLEX || (L->is_super && !L->is_ll)) {
    return kPrefix.internal("unsupported factor form for the selected inverse");
  }
  if (plan_fits(plan, L, nnz)) return Status::Ok();
  // The builders append to the segment lists and take running maxima, so they must start from an
  // empty plan.
  plan = SelinvPlan();
  plan.is_super = L->is_super;
  plan.n = L->n;
  plan.values = value_count(L);
  plan.layout = layout_of(L);
  Status s = L->is_super ? plan_supernodal(L, ai, aj, nnz, plan)
                         : plan_simplicial(L, ai, aj, nnz, plan);
  if (!s.ok()) {
    plan = SelinvPlan();
    return s;
  }
  // Set last, so plan_fits accepts nothing but completed plans.
  plan.built = true;
  return Status::Ok();
}

}  // namespace morvane::chol
