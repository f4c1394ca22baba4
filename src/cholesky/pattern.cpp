#include "cholesky/pattern.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "common/fnv1a.h"
#include "common/message.h"

namespace morvane::chol {

namespace {

using PatternCache = std::unordered_map<uint64_t, std::vector<CholPattern*>>;

// Heap-held and never destroyed, like the records themselves.
PatternCache& pattern_cache() {
  static auto* cache = new PatternCache;
  return *cache;
}

std::vector<std::unique_ptr<CholPattern>>& retired_patterns() {
  static auto* retired = new std::vector<std::unique_ptr<CholPattern>>;
  return *retired;
}

CholPattern* last_pattern = nullptr;

struct Triple {
  int32_t row, col;
  int64_t k;
};

bool validate_indices(const int32_t* ai, const int32_t* aj, int64_t nnz,
                      int64_t n, std::string& message) {
  if (n > INT32_MAX) {
    message = numbered("morvane: matrix dimension ", n,
                       " exceeds the int32 index range of CHOLMOD");
    return false;
  }
  if (nnz > INT32_MAX) {
    message = numbered("morvane: entry count ", nnz,
                       " exceeds the int32 index range of CHOLMOD");
    return false;
  }
  for (int64_t k = 0; k < nnz; ++k) {
    if (ai[k] < 0 || ai[k] >= n || aj[k] < 0 || aj[k] >= n) {
      message = numbered("morvane: COO index out of range for matrix dimension ", n);
      return false;
    }
  }
  return true;
}

std::vector<Triple> sorted_upper_triples(const int32_t* ai, const int32_t* aj,
                                         int64_t nnz) {
  std::vector<Triple> triples;
  triples.reserve(static_cast<size_t>(nnz));
  for (int64_t k = 0; k < nnz; ++k) {
    if (ai[k] <= aj[k]) triples.push_back({ai[k], aj[k], k});
  }
  std::sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
    return a.col != b.col ? a.col < b.col : a.row < b.row;
  });
  return triples;
}

size_t count_distinct(const std::vector<Triple>& t) {
  size_t nz = 0;
  for (size_t q = 0; q < t.size(); ++q) {
    if (q == 0 || t[q].row != t[q - 1].row || t[q].col != t[q - 1].col) ++nz;
  }
  return nz;
}

// Fills A's structure from the sorted triples and records where each COO
// entry's value lands, so numeric updates need no sort.
void fill_structure(const std::vector<Triple>& t, int64_t n, cholmod_sparse* A,
                    std::vector<int64_t>& value_map) {
  auto* colp = static_cast<int32_t*>(A->p);
  auto* rowi = static_cast<int32_t*>(A->i);
  auto* vals = static_cast<double*>(A->x);
  std::fill(colp, colp + n + 1, 0);
  int64_t j = -1;
  for (size_t q = 0; q < t.size(); ++q) {
    if (q == 0 || t[q].row != t[q - 1].row || t[q].col != t[q - 1].col) {
      ++j;
      rowi[j] = t[q].row;
      vals[j] = 0.0;
      ++colp[t[q].col + 1];
    }
    value_map[t[q].k] = j;
  }
  for (int64_t c = 0; c < n; ++c) colp[c + 1] += colp[c];
}

CholPattern* build_pattern(const int32_t* ai, const int32_t* aj, int64_t nnz,
                           int64_t n, std::string& message) {
  if (!validate_indices(ai, aj, nnz, n, message)) return nullptr;
  auto p = std::make_unique<CholPattern>();
  p->n = n;
  p->ai_copy.assign(ai, ai + nnz);
  p->aj_copy.assign(aj, aj + nnz);
  p->value_map.assign(static_cast<size_t>(nnz), -1);

  std::vector<Triple> triples = sorted_upper_triples(ai, aj, nnz);
  size_t nz = count_distinct(triples);
  // A negative n (only reachable with nnz == 0) makes the allocation fail.
  size_t dim = static_cast<size_t>(n);
  p->A.reset(cholmod_allocate_sparse(dim, dim, nz, 1, 1, 1, CHOLMOD_REAL, common()));
  if (!p->A) {
    message = "morvane: cholmod_allocate_sparse failed";
    return nullptr;
  }
  fill_structure(triples, n, p->A.get(), p->value_map);

  p->L.reset(cholmod_analyze(p->A.get(), common()));
  if (!p->L || common()->status < 0) {
    message = numbered("morvane: cholmod_analyze failed (status ", common()->status, ")");
    release_pattern(*p);
    return nullptr;
  }
  uint64_t key = pattern_key(n, ai, aj, static_cast<size_t>(nnz));
  CholPattern* raw = p.release();
  pattern_cache()[key].push_back(raw);
  return raw;
}

}  // namespace

bool CholPattern::matches(const int32_t* ai, const int32_t* aj, int64_t count,
                          int64_t dim) const {
  if (n != dim || nnz() != count) return false;
  size_t bytes = 4 * static_cast<size_t>(count);
  return std::memcmp(ai_copy.data(), ai, bytes) == 0 &&
         std::memcmp(aj_copy.data(), aj, bytes) == 0;
}

CholPattern* find_or_create_pattern(const int32_t* ai, const int32_t* aj,
                                    int64_t nnz, int64_t n,
                                    std::string& message) {
  if (last_pattern != nullptr && last_pattern->matches(ai, aj, nnz, n)) {
    return last_pattern;
  }
  auto it = pattern_cache().find(pattern_key(n, ai, aj, static_cast<size_t>(nnz)));
  if (it != pattern_cache().end()) {
    for (CholPattern* p : it->second) {
      if (p->matches(ai, aj, nnz, n)) return last_pattern = p;
    }
  }
  CholPattern* p = build_pattern(ai, aj, nnz, n, message);
  if (p != nullptr) last_pattern = p;
  return p;
}

void release_pattern(CholPattern& p) {
  p.L.reset();
  p.A.reset();
  p.X.reset();
  p.Y.reset();
  p.E.reset();
  p.selinv_factor.reset();
  p.update_factor.reset();
  p.slots.clear();
}

size_t pattern_count() {
  size_t total = 0;
  for (const auto& entry : pattern_cache()) total += entry.second.size();
  return total;
}

void clear_patterns() {
  last_pattern = nullptr;
  for (auto& entry : pattern_cache()) {
    for (CholPattern* p : entry.second) {
      release_pattern(*p);
      // Nothing can reach a retired record again; keep only its address.
      std::vector<int32_t>().swap(p->ai_copy);
      std::vector<int32_t>().swap(p->aj_copy);
      std::vector<int64_t>().swap(p->value_map);
      std::vector<double>().swap(p->cached_values);
      std::vector<FactorSlot>().swap(p->slots);
      p->numeric_valid = false;
      retired_patterns().emplace_back(p);
    }
  }
  pattern_cache().clear();
}

namespace detail {
std::vector<CholPattern*> all_patterns() {
  std::vector<CholPattern*> out;
  for (const auto& entry : pattern_cache()) {
    out.insert(out.end(), entry.second.begin(), entry.second.end());
  }
  return out;
}
}  // namespace detail

}  // namespace morvane::chol
