#include "mumps/mumps_pattern.h"

#include <cstdint>

#include "common/bytes.h"
#include "common/message.h"
#include "common/pattern_cache.h"
#include "mumps/prefix.h"

namespace morvane::mumps {

namespace {

// Heap-held and never destroyed: XLA threads may still be inside a handler
// while the process tears down its statics.
PatternCache<PatternRef>& pattern_cache() {
  static auto* cache = new PatternCache<PatternRef>;
  return *cache;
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

StatusOr<PatternRef> build_pattern(const CooIndex& coo) {
  // Named as such rather than by its first index, which no negative
  // dimension can hold.
  if (coo.n < 0 && coo.n >= INT32_MIN) {
    return Status::Invalid(numbered(kPrefix("matrix dimension "), coo.n, " is negative"));
  }
  MORVANE_RETURN_IF_ERROR(check_coo_indices(coo, kPrefix, "MUMPS"));
  auto p = std::make_shared<Pattern>();
  p->n = coo.n;
  p->rows.assign(coo.ai, coo.ai + coo.nnz);
  p->cols.assign(coo.aj, coo.aj + coo.nnz);
  int64_t upper = 0;
  for (int64_t k = 0; k < coo.nnz; ++k) upper += coo.ai[k] <= coo.aj[k];
  p->deficient = 2 * upper < coo.n;
  if (!p->deficient) build_structure(*p);
  return p;
}

}  // namespace

bool Pattern::matches(const CooIndex& coo) const {
  if (n != coo.n || nnz() != coo.nnz) return false;
  size_t bytes = 4 * static_cast<size_t>(coo.nnz);
  return same_bytes(rows.data(), coo.ai, bytes) && same_bytes(cols.data(), coo.aj, bytes);
}

StatusOr<PatternRef> get_pattern(const CooIndex& coo) {
  MORVANE_ASSIGN_OR_RETURN(
      PatternRef* record,
      pattern_cache().find_or_build(
          coo, [&](const Pattern& p) { return p.matches(coo); },
          [&] { return build_pattern(coo); }));
  return *record;
}

template <typename T>
Status check_symmetric(const Pattern& p, const T* ax, double rtol) {
  static constexpr UpperReader kReader{kPrefix, "the LDL^T functions", /*hermitian=*/false};
  const SymmetryPlan& plan = symmetry_plan(p.symmetry, p.rows.data(), p.cols.data(), p.nnz());
  return morvane::check_symmetric(plan, ax, p.nnz(), rtol, kReader);
}

template Status check_symmetric(const Pattern&, const double*, double);
template Status check_symmetric(const Pattern&, const complex128*, double);

size_t cached_pattern_count() { return pattern_cache().size(); }

// Records held by a held factor live on with it until the held factors are
// cleared too (under the same lock).
void clear_patterns() { pattern_cache().clear([](PatternRef&) {}); }

}  // namespace morvane::mumps
