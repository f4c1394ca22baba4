#include "lu/lu_selinv_plan.h"

#include <algorithm>

namespace morvane::lu {

namespace {

// Sorted, distinct lists of indices per line, in one array.
struct Lists {
  std::vector<int64_t> head;  // n + 1
  std::vector<int32_t> items;

  int64_t size(int32_t x) const { return head[x + 1] - head[x]; }
  const int32_t* begin(int32_t x) const { return items.data() + head[x]; }
  const int32_t* end(int32_t x) const { return items.data() + head[x + 1]; }
};

// Collects (line, item) pairs in two passes: count(line) for every pair,
// then place(line, item) for the same pairs in the same order.
class ListBuilder {
 public:
  explicit ListBuilder(int64_t n) : count_(static_cast<size_t>(n) + 1, 0) {}
  void count(int32_t line) { ++count_[line + 1]; }
  void start() {
    for (size_t x = 1; x < count_.size(); ++x) count_[x] += count_[x - 1];
    fill_.assign(count_.begin(), count_.end() - 1);
    items_.resize(static_cast<size_t>(count_.back()));
  }
  void place(int32_t line, int32_t item) { items_[fill_[line]++] = item; }
  // Sorts each line and drops repeats.
  Lists finish() {
    Lists out;
    out.head.resize(count_.size());
    int64_t kept = 0;
    for (size_t x = 0; x + 1 < count_.size(); ++x) {
      out.head[x] = kept;
      auto first = items_.begin() + count_[x];
      auto last = items_.begin() + count_[x + 1];
      std::sort(first, last);
      auto unique_end = std::unique(first, last);
      kept += std::copy(first, unique_end, items_.begin() + kept) - (items_.begin() + kept);
    }
    out.head.back() = kept;
    items_.resize(static_cast<size_t>(kept));
    items_.shrink_to_fit();
    out.items = std::move(items_);
    return out;
  }

 private:
  std::vector<int64_t> count_, fill_;
  std::vector<int32_t> items_;
};

bool is_permutation(const std::vector<int32_t>& p, int64_t n, std::vector<int32_t>& inverse) {
  if (static_cast<int64_t>(p.size()) != n) return false;
  inverse.assign(static_cast<size_t>(n), -1);
  for (int64_t k = 0; k < n; ++k) {
    const int32_t x = p[k];
    if (x < 0 || x >= n || inverse[x] >= 0) return false;
    inverse[x] = static_cast<int32_t>(k);
  }
  return true;
}

// Block of every pivot; false when the bounds do not partition 0..n-1.
bool blocks_of(const std::vector<int32_t>& bounds, int64_t n, std::vector<int32_t>& block) {
  if (bounds.size() < 2 || bounds.front() != 0 || bounds.back() != n) return false;
  block.resize(static_cast<size_t>(n));
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    if (bounds[b] > bounds[b + 1]) return false;
    std::fill(block.begin() + bounds[b], block.begin() + bounds[b + 1], static_cast<int32_t>(b));
  }
  return true;
}

// The entries of one triangle as (row, column) pairs in pivot order, in
// their stored order; false when an index is out of range.
template <typename F>
bool for_each_entry(const CompressedTriangle& t, int64_t n, F&& f) {
  if (static_cast<int64_t>(t.ptr.size()) != n + 1 || t.ptr[0] != 0 ||
      t.ptr[n] != static_cast<int64_t>(t.idx.size())) {
    return false;
  }
  for (int32_t line = 0; line < n; ++line) {
    if (t.ptr[line] > t.ptr[line + 1]) return false;
    for (int32_t p = t.ptr[line]; p < t.ptr[line + 1]; ++p) {
      const int32_t other = t.idx[p];
      if (other < 0 || other >= n) return false;
      if (t.by_row) {
        f(p, line, other);
      } else {
        f(p, other, line);
      }
    }
  }
  return true;
}

// The structure the factors and the requested entries ask for, before
// padding: rows below each pivot (L's column) and columns right of it (U's
// row).
struct Initial {
  Lists below, right;
};

struct Requested {
  const int32_t* ai;
  const int32_t* aj;
  int64_t nnz;
  const std::vector<int32_t>& pinv;
  const std::vector<int32_t>& qinv;
  const std::vector<int32_t>& block;
};

Status initial_structure(const LuFactors& f, const Requested& req, Prefix prefix,
                         Initial& out) {
  const int64_t n = f.n;
  ListBuilder below(n), right(n);
  bool triangular = true;
  auto lower_pair = [&](int32_t, int32_t i, int32_t j) {
    if (i < j) triangular = false;
  };
  auto upper_pair = [&](int32_t, int32_t i, int32_t j) {
    if (i > j) triangular = false;
  };
  if (!for_each_entry(f.lower, n, lower_pair) || !for_each_entry(f.upper, n, upper_pair) ||
      !triangular) {
    return prefix.internal("the LU factors are not triangular");
  }
  // Two passes of the same walk: counting, then placing.
  auto walk = [&](auto&& add_below, auto&& add_right) {
    for_each_entry(f.lower, n, [&](int32_t, int32_t i, int32_t j) {
      if (i > j) add_below(j, i);
    });
    for_each_entry(f.upper, n, [&](int32_t, int32_t i, int32_t j) {
      if (i < j) add_right(i, j);
    });
    for (int64_t e = 0; e < req.nnz; ++e) {
      const int32_t i = req.pinv[req.ai[e]];
      const int32_t j = req.qinv[req.aj[e]];
      if (req.block[i] != req.block[j]) continue;
      if (i > j) add_below(j, i);
      if (i < j) add_right(i, j);
    }
  };
  walk([&](int32_t j, int32_t) { below.count(j); }, [&](int32_t i, int32_t) { right.count(i); });
  below.start();
  right.start();
  walk([&](int32_t j, int32_t i) { below.place(j, i); },
       [&](int32_t i, int32_t j) { right.place(i, j); });
  out.below = below.finish();
  out.right = right.finish();
  return Status::Ok();
}

// Whether pivot b continues the supernode that ends with pivot a = b - 1:
// both are linked (L(b, a) and U(a, b) stored) and a's column and row are
// b's plus b itself, counted (the factors' fill makes them nest).
bool continues(const Initial& s, int32_t a, int32_t b) {
  return s.below.size(a) > 0 && *s.below.begin(a) == b && s.right.size(a) > 0 &&
         *s.right.begin(a) == b && s.below.size(a) - 1 == s.below.size(b) &&
         s.right.size(a) - 1 == s.right.size(b);
}

// Contributions waiting for a later supernode: the tail from position
// `from` of supernode `source`'s I (or K) list.
struct Pending {
  std::vector<int32_t> head;  // per supernode, -1 when none
  std::vector<int32_t> next, source;
  std::vector<int64_t> from;

  explicit Pending(size_t nsuper) : head(nsuper, -1) {}
  void add(int32_t target, int32_t src, int64_t at) {
    next.push_back(head[target]);
    source.push_back(src);
    from.push_back(at);
    head[target] = static_cast<int32_t>(next.size() - 1);
  }
};

class PlanBuilder {
 public:
  PlanBuilder(const Initial& s, LuSelinvPlan& plan, int64_t n)
      : s_(s), plan_(plan), n_(n) {}

  void partition(const std::vector<int32_t>& block) {
    std::vector<int32_t>& first = plan_.first;
    first.assign(1, 0);
    for (int32_t j = 1; j < n_; ++j) {
      if (block[j] != block[j - 1] || !continues(s_, j - 1, j)) first.push_back(j);
    }
    first.push_back(static_cast<int32_t>(n_));
    nsuper_ = static_cast<int32_t>(first.size() - 1);
    owner_.resize(static_cast<size_t>(n_));
    for (int32_t J = 0; J < nsuper_; ++J) {
      std::fill(owner_.begin() + first[J], owner_.begin() + first[J + 1], J);
    }
  }

  // I and K of every supernode, in pivot order, each pushed into the
  // supernodes that own its rows and columns.
  void close() {
    Pending pend_below(nsuper_), pend_right(nsuper_);
    std::vector<int32_t> mark_below(static_cast<size_t>(n_), -1), mark_right(static_cast<size_t>(n_), -1);
    plan_.below_ptr.assign(1, 0);
    plan_.right_ptr.assign(1, 0);
    for (int32_t J = 0; J < nsuper_; ++J) {
      collect(J, s_.below, pend_below, mark_below, plan_.below, plan_.below_ptr);
      collect(J, s_.right, pend_right, mark_right, plan_.right, plan_.right_ptr);
      push(J, below_of(J), right_of(J), pend_right);
      push(J, right_of(J), below_of(J), pend_below);
    }
  }

  void lay_out() {
    plan_.lower_off.resize(nsuper_);
    plan_.upper_off.resize(nsuper_);
    int64_t at = 0;
    for (int32_t J = 0; J < nsuper_; ++J) {
      const int64_t k = cols(J), r = below_of(J).count, c = right_of(J).count;
      plan_.lower_off[J] = at;
      at += (k + r) * k;
      plan_.upper_off[J] = at;
      at += (k + c) * k;
      plan_.max_gather = std::max(plan_.max_gather, static_cast<size_t>(c * r));
      plan_.max_lower = std::max(plan_.max_lower, static_cast<size_t>(r * k));
      plan_.max_upper = std::max(plan_.max_upper, static_cast<size_t>(c * k));
      plan_.max_diag = std::max(plan_.max_diag, static_cast<size_t>(k * k));
    }
    plan_.scalars = at;
  }

  // Panel offset of L(i, j), i > j: column j of its supernode's lower panel.
  int64_t lower_at(int32_t i, int32_t j) const {
    const int32_t P = owner_[j];
    const int64_t pos = row_position(P, i);
    if (pos < 0) return -1;
    return plan_.lower_off[P] + (j - plan_.first[P]) * lower_ld(P) + pos;
  }

  // Panel offset of U(i, j), i < j: row i of U is column i - first of its
  // supernode's upper panel.
  int64_t upper_at(int32_t i, int32_t j) const {
    const int32_t O = owner_[i];
    const int64_t pos = col_position(O, j);
    if (pos < 0) return -1;
    return plan_.upper_off[O] + (i - plan_.first[O]) * upper_ld(O) + pos;
  }

  // Where column j of L's panel and column i of U's start.
  void bases() {
    plan_.column_base.resize(static_cast<size_t>(n_));
    plan_.row_base.resize(static_cast<size_t>(n_));
    for (int32_t x = 0; x < n_; ++x) {
      const int32_t J = owner_[x];
      plan_.column_base[x] = plan_.lower_off[J] + (x - plan_.first[J]) * lower_ld(J);
      plan_.row_base[x] = plan_.upper_off[J] + (x - plan_.first[J]) * upper_ld(J);
    }
  }

  void segments() {
    plan_.by_col_begin.assign(1, 0);
    plan_.by_row_begin.assign(1, 0);
    for (int32_t J = 0; J < nsuper_; ++J) {
      const View I = below_of(J), K = right_of(J);
      // Runs of I by owner; each of its rows i needs Z(k, i) for k in K,
      // k >= i, from its owner's upper panel (columns list J_O u K_O).
      runs(I, K, /*strict=*/false, plan_.by_col,
           [&](int32_t O, int32_t x) { return col_position(O, x); });
      plan_.by_col_begin.push_back(static_cast<int64_t>(plan_.by_col.size()));
      // Runs of K by owner; each of its columns k needs Z(k, i) for i in I,
      // i > k, from its owner's lower panel (rows list J_P u I_P).
      runs(K, I, /*strict=*/true, plan_.by_row,
           [&](int32_t P, int32_t x) { return row_position(P, x); });
      plan_.by_row_begin.push_back(static_cast<int64_t>(plan_.by_row.size()));
    }
  }

  bool rel_complete() const { return complete_; }

 private:
  struct View {
    const int32_t* items;
    int32_t count;
  };

  int32_t cols(int32_t J) const { return plan_.first[J + 1] - plan_.first[J]; }
  View below_of(int32_t J) const {
    return {plan_.below.data() + plan_.below_ptr[J],
            static_cast<int32_t>(plan_.below_ptr[J + 1] - plan_.below_ptr[J])};
  }
  View right_of(int32_t J) const {
    return {plan_.right.data() + plan_.right_ptr[J],
            static_cast<int32_t>(plan_.right_ptr[J + 1] - plan_.right_ptr[J])};
  }
  int64_t lower_ld(int32_t J) const { return cols(J) + below_of(J).count; }
  int64_t upper_ld(int32_t J) const { return cols(J) + right_of(J).count; }

  static int64_t position_in(int32_t x, int32_t first, int32_t end, View tail) {
    if (x >= first && x < end) return x - first;
    const int32_t* it = std::lower_bound(tail.items, tail.items + tail.count, x);
    if (it == tail.items + tail.count || *it != x) return -1;
    return (end - first) + (it - tail.items);
  }
  int64_t row_position(int32_t P, int32_t x) const {
    return position_in(x, plan_.first[P], plan_.first[P + 1], below_of(P));
  }
  int64_t col_position(int32_t O, int32_t x) const {
    return position_in(x, plan_.first[O], plan_.first[O + 1], right_of(O));
  }

  // The list of J (I or K): its own pivots' lines beyond the supernode,
  // with the tails earlier supernodes pushed to it, sorted.
  void collect(int32_t J, const Lists& own, Pending& pend, std::vector<int32_t>& mark,
               std::vector<int32_t>& items, std::vector<int64_t>& ptr) {
    const int32_t end = plan_.first[J + 1];
    const auto start = static_cast<int64_t>(items.size());
    auto take = [&](int32_t x) {
      if (mark[x] != J) {
        mark[x] = J;
        items.push_back(x);
      }
    };
    for (int32_t j = plan_.first[J]; j < end; ++j) {
      for (const int32_t* p = own.begin(j); p != own.end(j); ++p) {
        if (*p >= end) take(*p);
      }
    }
    for (int32_t e = pend.head[J]; e >= 0; e = pend.next[e]) {
      const int32_t src = pend.source[e];
      const int64_t stop = ptr[src + 1];
      for (int64_t q = ptr[src] + pend.from[e]; q < stop; ++q) take(items[q]);
    }
    std::sort(items.begin() + start, items.end());
    ptr.push_back(static_cast<int64_t>(items.size()));
  }

  // For each run of `lines` (I or K of J) with one owner O, the tail of
  // `partners` (K or I) from O's end on goes to O's partner list.
  void push(int32_t J, View lines, View partners, Pending& pend) {
    for (int32_t q = 0; q < lines.count;) {
      const int32_t O = owner_[lines.items[q]];
      const int32_t end = plan_.first[O + 1];
      while (q < lines.count && lines.items[q] < end) ++q;
      const int64_t from =
          std::lower_bound(partners.items, partners.items + partners.count, end) - partners.items;
      if (from < partners.count) pend.add(O, J, from);
    }
  }

  // Segments of the runs of `lines` by owner with the positions of their
  // partners in the owner's list: partners >= the run's first line, or >
  // it when `strict`.
  template <typename Position>
  void runs(View lines, View partners, bool strict, std::vector<GatherSegment>& out,
            Position&& position) {
    for (int32_t q = 0; q < lines.count;) {
      const int32_t O = owner_[lines.items[q]];
      const int32_t end = plan_.first[O + 1];
      const int32_t begin = q;
      while (q < lines.count && lines.items[q] < end) ++q;
      const int32_t x = lines.items[begin];
      const int32_t* p0 =
          strict ? std::upper_bound(partners.items, partners.items + partners.count, x)
                 : std::lower_bound(partners.items, partners.items + partners.count, x);
      const auto from = static_cast<int32_t>(p0 - partners.items);
      if (from == partners.count) continue;
      out.push_back({O, begin, q, from, static_cast<int64_t>(plan_.rel.size())});
      for (int32_t m = from; m < partners.count; ++m) {
        const int64_t pos = position(O, partners.items[m]);
        if (pos < 0) complete_ = false;
        plan_.rel.push_back(static_cast<int32_t>(pos));
      }
    }
  }

  const Initial& s_;
  LuSelinvPlan& plan_;
  int64_t n_;
  int32_t nsuper_ = 0;
  std::vector<int32_t> owner_;
  bool complete_ = true;
};

template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void remember_structure(const LuFactors& f, LuSelinvPlan& plan) {
  plan.n = f.n;
  plan.bounds = f.bounds;
  plan.row_perm = f.row_perm;
  plan.col_perm = f.col_perm;
  plan.lower_ptr = f.lower.ptr;
  plan.lower_idx = f.lower.idx;
  plan.upper_ptr = f.upper.ptr;
  plan.upper_idx = f.upper.idx;
  plan.lower_by_row = f.lower.by_row;
}

}  // namespace

bool plan_fits(const LuSelinvPlan& plan, const LuFactors& f, int64_t nnz) {
  return plan.built && plan.n == f.n && static_cast<int64_t>(plan.entry_at.size()) == nnz &&
         plan.lower_by_row == f.lower.by_row && !f.upper.by_row && same(plan.bounds, f.bounds) &&
         same(plan.row_perm, f.row_perm) && same(plan.col_perm, f.col_perm) &&
         same(plan.lower_ptr, f.lower.ptr) && same(plan.upper_ptr, f.upper.ptr) &&
         same(plan.lower_idx, f.lower.idx) && same(plan.upper_idx, f.upper.idx);
}

Status build_selinv_plan(const LuFactors& f, const int32_t* ai, const int32_t* aj, int64_t nnz,
                         Prefix prefix, LuSelinvPlan& plan) {
  plan = LuSelinvPlan();
  const int64_t n = f.n;
  std::vector<int32_t> pinv, qinv, block;
  if (f.upper.by_row || !is_permutation(f.row_perm, n, pinv) ||
      !is_permutation(f.col_perm, n, qinv) || !blocks_of(f.bounds, n, block)) {
    return prefix.internal("malformed LU factors");
  }
  for (int64_t e = 0; e < nnz; ++e) {
    if (ai[e] < 0 || ai[e] >= n || aj[e] < 0 || aj[e] >= n) {
      return prefix.internal("requested entry out of range");
    }
  }
  Initial initial;
  MORVANE_RETURN_IF_ERROR(
      initial_structure(f, Requested{ai, aj, nnz, pinv, qinv, block}, prefix, initial));

  PlanBuilder builder(initial, plan, n);
  builder.partition(block);
  builder.close();
  builder.lay_out();
  builder.bases();
  plan.lower_pos.assign(f.lower.idx.size(), -1);
  plan.upper_pos.assign(f.upper.idx.size(), -1);
  bool placed = true;
  for_each_entry(f.lower, n, [&](int32_t p, int32_t i, int32_t j) {
    if (i == j) return;
    const int64_t at = builder.lower_at(i, j);
    plan.lower_pos[p] = static_cast<int32_t>(at - plan.column_base[j]);
    placed &= at >= 0;
  });
  for_each_entry(f.upper, n, [&](int32_t p, int32_t i, int32_t j) {
    if (i == j) return;
    const int64_t at = builder.upper_at(i, j);
    plan.upper_pos[p] = static_cast<int32_t>(at - plan.row_base[i]);
    placed &= at >= 0;
  });
  builder.segments();
  plan.entry_at.resize(static_cast<size_t>(nnz));
  plan.entry_pivot.resize(static_cast<size_t>(nnz));
  for (int64_t e = 0; e < nnz; ++e) {
    const int32_t i = pinv[ai[e]];
    const int32_t j = qinv[aj[e]];
    plan.entry_pivot[e] = i;
    // A is block upper triangular in pivot order, and so is its inverse:
    // an entry of an off-diagonal block asks for an entry of A^-1 in the
    // mirrored block below the diagonal, which is zero. Only the diagonal
    // blocks need the recurrences.
    if (block[i] != block[j]) {
      plan.entry_at[e] = -1;
      continue;
    }
    // Z(j, i): for i > j the lower panel of j's supernode holds it at L(i,
    // j)'s place, else the upper panel of i's at U(i, j)'s (the diagonal
    // blocks hold Z(J, J) in both).
    const int64_t at = i > j ? builder.lower_at(i, j)
                             : (i == j ? builder.upper_at(i, i) : builder.upper_at(i, j));
    placed &= at >= 0;
    plan.entry_at[e] = at;
  }
  if (!placed || !builder.rel_complete()) {
    plan = LuSelinvPlan();
    return prefix.internal("selected-inverse structure is not closed");
  }
  for (auto* v : {&plan.by_row, &plan.by_col}) v->shrink_to_fit();
  for (auto* v : {&plan.rel, &plan.below, &plan.right, &plan.first}) v->shrink_to_fit();
  remember_structure(f, plan);
  plan.built = true;
  return Status::Ok();
}

size_t LuSelinvPlan::bytes() const {
  auto b = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return b(bounds) + b(row_perm) + b(col_perm) + b(lower_ptr) + b(lower_idx) + b(upper_ptr) +
         b(upper_idx) + b(first) + b(below_ptr) + b(right_ptr) + b(below) + b(right) +
         b(lower_off) + b(upper_off) + b(column_base) + b(row_base) + b(lower_pos) +
         b(upper_pos) + b(by_row_begin) +
         b(by_col_begin) + b(by_row) + b(by_col) + b(rel) + b(entry_at) + b(entry_pivot);
}

}  // namespace morvane::lu
