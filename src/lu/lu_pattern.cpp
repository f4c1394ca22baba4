#include "lu/lu_pattern.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "common/fnv1a.h"
#include "common/message.h"
#include "lu/lu_tokens.h"

namespace morvane::lu {

namespace {

using LuPatternCache = std::unordered_map<uint64_t, std::vector<KluPatternRef>>;

// Heap-held and never destroyed: XLA threads may still be inside a handler
// while the process tears down its statics.
std::mutex& lu_pattern_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

LuPatternCache& lu_pattern_cache() {
  static auto* cache = new LuPatternCache;
  return *cache;
}

struct Triple {
  int32_t row, col;
  int64_t k;
};

// KLU indexes with int; larger values would be silently truncated.
bool check_int32_range(int64_t n, int64_t nnz, std::string& error) {
  if (n > INT32_MAX || n < INT32_MIN) {
    error = numbered("morvane(klu): matrix dimension ", n,
                     " exceeds the int32 index range of KLU");
    return false;
  }
  if (nnz > INT32_MAX) {
    error = numbered("morvane(klu): entry count ", nnz,
                     " exceeds the int32 index range of KLU");
    return false;
  }
  return true;
}

bool check_indices(const int32_t* ai, const int32_t* aj, int64_t nnz, int64_t n,
                   std::string& error) {
  for (int64_t k = 0; k < nnz; ++k) {
    if (ai[k] < 0 || ai[k] >= n || aj[k] < 0 || aj[k] >= n) {
      error = numbered("morvane(klu): COO index out of range for matrix dimension ", n);
      return false;
    }
  }
  return true;
}

std::vector<Triple> sorted_triples(const int32_t* ai, const int32_t* aj, int64_t nnz) {
  std::vector<Triple> triples(static_cast<size_t>(nnz));
  for (int64_t k = 0; k < nnz; ++k) triples[k] = {ai[k], aj[k], k};
  std::sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
    return a.col != b.col ? a.col < b.col : a.row < b.row;
  });
  return triples;
}

bool starts_pair(const std::vector<Triple>& t, size_t q) {
  return q == 0 || t[q].row != t[q - 1].row || t[q].col != t[q - 1].col;
}

// Fills col_ptr, row_idx, entry_pos and unique_nnz from the sorted triples,
// so that every later factorization scatters values in one pass.
void fill_csc(KluPattern& p, const std::vector<Triple>& t) {
  int64_t unique = 0;
  for (size_t q = 0; q < t.size(); ++q) unique += starts_pair(t, q) ? 1 : 0;
  p.unique_nnz = unique;
  // n <= 0 only reaches the analysis, which refuses it; keep col_ptr non-empty.
  p.col_ptr.assign(static_cast<size_t>(std::max<int64_t>(p.n + 1, 1)), 0);
  p.row_idx.assign(static_cast<size_t>(std::max<int64_t>(unique, 1)), 0);
  int64_t pos = -1;
  for (size_t q = 0; q < t.size(); ++q) {
    if (starts_pair(t, q)) {
      ++pos;
      p.row_idx[pos] = t[q].row;
      ++p.col_ptr[t[q].col + 1];
    }
    p.entry_pos[t[q].k] = pos;
  }
  for (int64_t j = 0; j < p.n; ++j) p.col_ptr[j + 1] += p.col_ptr[j];
}

bool analyze(KluPattern& p, std::string& error) {
  klu_common common;
  klu_defaults(&common);
  p.symbolic.reset(klu_analyze(static_cast<int>(p.n), p.col_ptr.data(),
                               p.row_idx.data(), &common));
  if (p.symbolic && common.status == KLU_OK) return true;
  error = numbered("morvane(klu): klu_analyze failed (status ", common.status, ")");
  return false;
}

// Caller holds lu_pattern_mutex(). A failed build caches nothing.
KluPatternRef build_lu_pattern(const int32_t* ai, const int32_t* aj, int64_t nnz,
                               int64_t n, std::string& error) {
  if (!check_int32_range(n, nnz, error)) return nullptr;
  if (!check_indices(ai, aj, nnz, n, error)) return nullptr;
  auto p = std::make_shared<KluPattern>();
  p->n = n;
  p->rows.assign(ai, ai + nnz);
  p->cols.assign(aj, aj + nnz);
  p->entry_pos.assign(static_cast<size_t>(nnz), -1);
  fill_csc(*p, sorted_triples(ai, aj, nnz));
  if (!analyze(*p, error)) return nullptr;
  lu_pattern_cache()[pattern_key(n, ai, aj, static_cast<size_t>(nnz))].push_back(p);
  return p;
}

}  // namespace

bool KluPattern::matches(const int32_t* ai, const int32_t* aj, int64_t count,
                         int64_t dim) const {
  if (n != dim || nnz() != count) return false;
  if (count == 0) return true;  // an empty buffer's data pointer may be null
  size_t bytes = 4 * static_cast<size_t>(count);
  return std::memcmp(rows.data(), ai, bytes) == 0 && std::memcmp(cols.data(), aj, bytes) == 0;
}

KluPatternRef get_lu_pattern(const int32_t* ai, const int32_t* aj, int64_t nnz,
                             int64_t n, std::string& error) {
  std::lock_guard<std::mutex> lock(lu_pattern_mutex());
  auto it = lu_pattern_cache().find(pattern_key(n, ai, aj, static_cast<size_t>(nnz)));
  if (it != lu_pattern_cache().end()) {
    for (const KluPatternRef& p : it->second) {
      if (p->matches(ai, aj, nnz, n)) return p;
    }
  }
  return build_lu_pattern(ai, aj, nnz, n, error);
}

size_t lu_pattern_count() {
  std::lock_guard<std::mutex> lock(lu_pattern_mutex());
  size_t total = 0;
  for (const auto& entry : lu_pattern_cache()) total += entry.second.size();
  return total;
}

void clear_lu_caches() {
  std::lock_guard<std::mutex> lock(lu_pattern_mutex());
  lu_pattern_cache().clear();
  clear_lu_held_factors();
}

}  // namespace morvane::lu
