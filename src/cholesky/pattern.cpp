#include "cholesky/pattern.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "cholesky/prefix.h"
#include "common/bytes.h"
#include "common/fnv1a.h"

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

// Copies the compressed structure into A, whose values start at zero.
void fill_structure(const CscStructure& csc, int64_t n, int64_t width, cholmod_sparse* A) {
  std::copy(csc.col_ptr.begin(), csc.col_ptr.begin() + n + 1, static_cast<int32_t*>(A->p));
  std::copy(csc.row_idx.begin(), csc.row_idx.begin() + csc.unique_nnz,
            static_cast<int32_t*>(A->i));
  std::fill_n(static_cast<double*>(A->x), csc.unique_nnz * width, 0.0);
}

StatusOr<CholPattern*> build_pattern(const CooIndex& coo, int xtype) {
  MORVANE_RETURN_IF_ERROR(check_coo_indices(coo, kPrefix, "CHOLMOD"));
  const int32_t* ai = coo.ai;
  const int32_t* aj = coo.aj;
  const int64_t nnz = coo.nnz;
  const int64_t n = coo.n;
  auto p = std::make_unique<CholPattern>();
  p->n = n;
  p->xtype = xtype;
  p->ai_copy.assign(ai, ai + nnz);
  p->aj_copy.assign(aj, aj + nnz);
  uint64_t key = pattern_key(n, ai, aj, static_cast<size_t>(nnz));
  if (p->deficient()) {
    // Never factorizable: kept without any storage of size n, so that a
    // huge n with few entries costs nothing before it is refused.
    CholPattern* raw = p.release();
    pattern_cache()[key].push_back(raw);
    return raw;
  }
  // Only the upper triangle enters the matrix; lower entries map to -1.
  CscStructure csc = compress_coo(ai, aj, nnz, n, /*upper_only=*/true);
  p->value_map = std::move(csc.entry_pos);
  // A negative n (only reachable with nnz == 0) makes the allocation fail.
  size_t dim = static_cast<size_t>(n);
  p->A.reset(cholmod_allocate_sparse(dim, dim, static_cast<size_t>(csc.unique_nnz), 1, 1, 1,
                                     xtype, common()));
  if (!p->A) return kPrefix.invalid("cholmod_allocate_sparse failed");
  fill_structure(csc, n, p->width(), p->A.get());

  p->L.reset(cholmod_analyze(p->A.get(), common()));
  if (!p->L || common()->status < 0) {
    const int status = common()->status;
    release_pattern(*p);
    return Status::Invalid(numbered(kPrefix("cholmod_analyze failed (status "), status, ")"));
  }
  CholPattern* raw = p.release();
  pattern_cache()[key].push_back(raw);
  return raw;
}

}  // namespace

bool CholPattern::matches(const CooIndex& coo, int kind) const {
  if (n != coo.n || nnz() != coo.nnz || xtype != kind) return false;
  size_t bytes = 4 * static_cast<size_t>(coo.nnz);
  return same_bytes(ai_copy.data(), coo.ai, bytes) && same_bytes(aj_copy.data(), coo.aj, bytes);
}

StatusOr<CholPattern*> lookup_pattern(const CooIndex& coo, int xtype) {
  if (last_pattern != nullptr && last_pattern->matches(coo, xtype)) return last_pattern;
  auto it = pattern_cache().find(pattern_key(coo.n, coo.ai, coo.aj, static_cast<size_t>(coo.nnz)));
  if (it != pattern_cache().end()) {
    for (CholPattern* p : it->second) {
      if (p->matches(coo, xtype)) return last_pattern = p;
    }
  }
  StatusOr<CholPattern*> p = build_pattern(coo, xtype);
  if (p.ok()) last_pattern = *p;
  return p;
}

void release_pattern(CholPattern& p) {
  p.L.reset();
  p.A.reset();
  p.X.reset();
  p.Y.reset();
  p.E.reset();
  p.selinv_factor.reset();
  p.selinv_state.release();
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
