#include "lu/lu_pattern.h"

#include <unordered_map>

#include "common/bytes.h"
#include "common/fnv1a.h"
#include "common/message.h"
#include "lu/engine_choice.h"
#include "lu/lu_tokens.h"
#include "lu/prefix.h"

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

// The pattern found last. A loop presents the same pattern call after call,
// and comparing its index arrays costs less than hashing them.
LuPatternRef& last_lu_pattern() {
  static auto* last = new LuPatternRef;
  return *last;
}

Status analyze(LuPattern& p) {
  klu_common common;
  klu_defaults(&common);
  p.symbolic.reset(klu_analyze(static_cast<int>(p.n), p.col_ptr.data(),
                               p.row_idx.data(), &common));
  if (p.symbolic && common.status == KLU_OK) {
    p.auto_engine = choose_engine(*p.symbolic.get(), p.nnz());
    return Status::Ok();
  }
  return Status::Invalid(numbered(kPrefix("klu_analyze failed (status "), common.status, ")"));
}

Status structure_and_analysis(LuPattern& p) {
  CscStructure csc = compress_coo(p.rows.data(), p.cols.data(), p.nnz(), p.n,
                                  /*upper_only=*/false);
  p.col_ptr = std::move(csc.col_ptr);
  p.row_idx = std::move(csc.row_idx);
  p.values_plan = plan_csc_values(csc.entry_pos, csc.unique_nnz);
  p.unique_nnz = csc.unique_nnz;
  return analyze(p);
}

// Caller holds lu_pattern_mutex(). A failed build caches nothing.
StatusOr<LuPatternRef> build_lu_pattern(const CooIndex& coo) {
  MORVANE_RETURN_IF_ERROR(check_coo_indices(coo, kPrefix, "KLU"));
  auto p = std::make_shared<LuPattern>();
  p->n = coo.n;
  p->rows.assign(coo.ai, coo.ai + coo.nnz);
  p->cols.assign(coo.aj, coo.aj + coo.nnz);
  // A negative n reaches klu_analyze, which refuses it.
  if (coo.n != 0 && !p->deficient()) MORVANE_RETURN_IF_ERROR(structure_and_analysis(*p));
  lu_pattern_cache()[pattern_key(coo.n, coo.ai, coo.aj, static_cast<size_t>(coo.nnz))].push_back(p);
  return p;
}

}  // namespace

bool LuPattern::matches(const CooIndex& coo) const {
  if (n != coo.n || nnz() != coo.nnz) return false;
  size_t bytes = 4 * static_cast<size_t>(coo.nnz);
  return same_bytes(rows.data(), coo.ai, bytes) && same_bytes(cols.data(), coo.aj, bytes);
}

StatusOr<LuPatternRef> get_lu_pattern(const CooIndex& coo) {
  std::lock_guard<std::mutex> lock(lu_pattern_mutex());
  LuPatternRef& last = last_lu_pattern();
  if (last && last->matches(coo)) return last;
  const uint64_t key = pattern_key(coo.n, coo.ai, coo.aj, static_cast<size_t>(coo.nnz));
  auto it = lu_pattern_cache().find(key);
  if (it != lu_pattern_cache().end()) {
    for (const LuPatternRef& p : it->second) {
      if (p->matches(coo)) return last = p;
    }
  }
  StatusOr<LuPatternRef> built = build_lu_pattern(coo);
  if (built.ok()) last = *built;
  return built;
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
  last_lu_pattern().reset();
  clear_lu_held_factors();
}

}  // namespace morvane::lu
