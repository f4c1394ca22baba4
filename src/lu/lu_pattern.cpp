#include "lu/lu_pattern.h"

#include "common/bytes.h"
#include "common/message.h"
#include "common/pattern_cache.h"
#include "lu/engine_choice.h"
#include "lu/lu_tokens.h"
#include "lu/prefix.h"

namespace morvane::lu {

namespace {

// Heap-held and never destroyed: XLA threads may still be inside a handler
// while the process tears down its statics.
std::mutex& lu_pattern_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

PatternCache<LuPatternRef>& lu_pattern_cache() {
  static auto* cache = new PatternCache<LuPatternRef>;
  return *cache;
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
  return Status::Invalid(numbered(kPrefix("klu_analyze failed (status "), common.status,
                                  common.status == KLU_OUT_OF_MEMORY ? ": out of memory)" : ")"));
}

Status structure_and_analysis(LuPattern& p) {
  CscStructure csc = compress_coo(p.rows.data(), p.cols.data(), p.nnz(), p.n,
                                  /*upper_only=*/false);
  p.col_ptr = std::move(csc.col_ptr);
  p.row_idx = std::move(csc.row_idx);
  p.values_plan = plan_csc_values(csc.entry_pos, csc.unique_nnz);
  p.diagonal_plan = plan_diagonal(p.col_ptr, p.row_idx, p.n);
  p.unique_nnz = csc.unique_nnz;
  return analyze(p);
}

StatusOr<LuPatternRef> build_lu_pattern(const CooIndex& coo) {
  MORVANE_RETURN_IF_ERROR(check_coo_indices(coo, kPrefix, "KLU"));
  auto p = std::make_shared<LuPattern>();
  p->n = coo.n;
  p->rows.assign(coo.ai, coo.ai + coo.nnz);
  p->cols.assign(coo.aj, coo.aj + coo.nnz);
  // A negative n reaches klu_analyze, which refuses it.
  if (coo.n != 0 && !p->deficient()) MORVANE_RETURN_IF_ERROR(structure_and_analysis(*p));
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
  MORVANE_ASSIGN_OR_RETURN(
      LuPatternRef* record,
      lu_pattern_cache().find_or_build(
          coo, [&](const LuPattern& p) { return p.matches(coo); },
          [&] { return build_lu_pattern(coo); }));
  return *record;
}

size_t lu_pattern_count() {
  std::lock_guard<std::mutex> lock(lu_pattern_mutex());
  return lu_pattern_cache().size();
}

void clear_lu_caches() {
  std::lock_guard<std::mutex> lock(lu_pattern_mutex());
  // Records still held by a factor or a call in flight live on with it.
  lu_pattern_cache().clear([](LuPatternRef&) {});
  clear_lu_held_factors();
}

}  // namespace morvane::lu
