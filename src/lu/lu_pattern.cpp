#include "lu/lu_pattern.h"

#include <unordered_map>

#include "common/bytes.h"
#include "common/coo_structure.h"
#include "common/fnv1a.h"
#include "common/message.h"
#include "lu/engine_choice.h"
#include "lu/lu_tokens.h"

namespace morvane::lu {

namespace {

using LuPatternCache = std::unordered_map<uint64_t, std::vector<LuPatternRef>>;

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

bool analyze(LuPattern& p, std::string& error) {
  klu_common common;
  klu_defaults(&common);
  p.symbolic.reset(klu_analyze(static_cast<int>(p.n), p.col_ptr.data(),
                               p.row_idx.data(), &common));
  if (p.symbolic && common.status == KLU_OK) {
    p.auto_engine = choose_engine(*p.symbolic.get(), p.nnz());
    return true;
  }
  error = numbered("morvane(klu): klu_analyze failed (status ", common.status, ")");
  return false;
}

bool structure_and_analysis(LuPattern& p, std::string& error) {
  CscStructure csc = compress_coo(p.rows.data(), p.cols.data(), p.nnz(), p.n,
                                  /*upper_only=*/false);
  p.col_ptr = std::move(csc.col_ptr);
  p.row_idx = std::move(csc.row_idx);
  p.entry_pos = std::move(csc.entry_pos);
  p.unique_nnz = csc.unique_nnz;
  return analyze(p, error);
}

// Caller holds lu_pattern_mutex(). A failed build caches nothing.
LuPatternRef build_lu_pattern(const int32_t* ai, const int32_t* aj, int64_t nnz,
                               int64_t n, std::string& error) {
  if (!fits_int32_index(n, nnz, "morvane(klu): ", "KLU", error)) return nullptr;
  if (!indices_in_range(ai, aj, nnz, n)) {
    error = numbered("morvane(klu): COO index out of range for matrix dimension ", n);
    return nullptr;
  }
  auto p = std::make_shared<LuPattern>();
  p->n = n;
  p->rows.assign(ai, ai + nnz);
  p->cols.assign(aj, aj + nnz);
  // A negative n reaches klu_analyze, which refuses it.
  if (n != 0 && !p->deficient()) {
    if (!structure_and_analysis(*p, error)) return nullptr;
  }
  lu_pattern_cache()[pattern_key(n, ai, aj, static_cast<size_t>(nnz))].push_back(p);
  return p;
}

}  // namespace

bool LuPattern::matches(const int32_t* ai, const int32_t* aj, int64_t count,
                         int64_t dim) const {
  if (n != dim || nnz() != count) return false;
  size_t bytes = 4 * static_cast<size_t>(count);
  return same_bytes(rows.data(), ai, bytes) && same_bytes(cols.data(), aj, bytes);
}

LuPatternRef get_lu_pattern(const int32_t* ai, const int32_t* aj, int64_t nnz,
                             int64_t n, std::string& error) {
  std::lock_guard<std::mutex> lock(lu_pattern_mutex());
  auto it = lu_pattern_cache().find(pattern_key(n, ai, aj, static_cast<size_t>(nnz)));
  if (it != lu_pattern_cache().end()) {
    for (const LuPatternRef& p : it->second) {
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
