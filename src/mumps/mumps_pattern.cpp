#include "mumps/mumps_pattern.h"

#include <unordered_map>

#include "common/bytes.h"
#include "common/coo_structure.h"
#include "common/fnv1a.h"
#include "common/message.h"

namespace morvane::mumps {

namespace {

using PatternCache = std::unordered_map<uint64_t, std::vector<PatternRef>>;

// Heap-held and never destroyed: XLA threads may still be inside a handler
// while the process tears down its statics.
PatternCache& pattern_cache() {
  static auto* cache = new PatternCache;
  return *cache;
}

PatternRef& last_pattern() {
  static auto* last = new PatternRef;
  return *last;
}

void build_structure(Pattern& p) {
  CscStructure csc = compress_coo(p.rows.data(), p.cols.data(), p.nnz(), p.n,
                                  /*upper_only=*/true);
  p.values_plan = lu::plan_csc_values(csc.entry_pos, csc.unique_nnz);
  p.irn.resize(static_cast<size_t>(csc.unique_nnz));
  p.jcn.resize(static_cast<size_t>(csc.unique_nnz));
  for (int64_t j = 0; j < p.n; ++j) {
    for (int32_t k = csc.col_ptr[j]; k < csc.col_ptr[j + 1]; ++k) {
      p.irn[k] = csc.row_idx[k] + 1;
      p.jcn[k] = static_cast<int32_t>(j + 1);
    }
  }
}

}  // namespace

bool Pattern::matches(const int32_t* ai, const int32_t* aj, int64_t count, int64_t dim) const {
  if (n != dim || nnz() != count) return false;
  size_t bytes = 4 * static_cast<size_t>(count);
  return same_bytes(rows.data(), ai, bytes) && same_bytes(cols.data(), aj, bytes);
}

PatternRef get_pattern(const int32_t* ai, const int32_t* aj, int64_t nnz, int64_t n,
                       std::string& error) {
  PatternRef& last = last_pattern();
  if (last && last->matches(ai, aj, nnz, n)) return last;
  const uint64_t key = pattern_key(n, ai, aj, static_cast<size_t>(nnz));
  auto it = pattern_cache().find(key);
  if (it != pattern_cache().end()) {
    for (const PatternRef& p : it->second) {
      if (p->matches(ai, aj, nnz, n)) return last = p;
    }
  }
  if (!fits_int32_index(n, nnz, "morvane(mumps): ", "MUMPS", error)) return nullptr;
  if (n < 0) {
    error = numbered("morvane(mumps): matrix dimension ", n, " is negative");
    return nullptr;
  }
  if (!indices_in_range(ai, aj, nnz, n)) {
    error = numbered("morvane(mumps): COO index out of range for matrix dimension ", n);
    return nullptr;
  }
  auto p = std::make_shared<Pattern>();
  p->n = n;
  p->rows.assign(ai, ai + nnz);
  p->cols.assign(aj, aj + nnz);
  int64_t upper = 0;
  for (int64_t k = 0; k < nnz; ++k) upper += ai[k] <= aj[k];
  p->deficient = 2 * upper < n;
  if (!p->deficient) build_structure(*p);
  pattern_cache()[key].push_back(p);
  return last = p;
}

size_t cached_pattern_count() {
  size_t total = 0;
  for (const auto& entry : pattern_cache()) total += entry.second.size();
  return total;
}

void clear_patterns() {
  pattern_cache().clear();
  last_pattern().reset();
}

}  // namespace morvane::mumps
