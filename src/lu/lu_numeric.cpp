#include "lu/lu_numeric.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/fnv1a.h"
#include "common/message.h"
#include "lu/thread_context.h"

namespace morvane::lu {

std::atomic<size_t> lu_cache_capacity{32};
std::atomic<int64_t> lu_factorization_count{0};

std::mutex& lu_compute_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

namespace {

bool entry_holds(const KluNumericEntry& e, uint64_t key, const double* ax, int64_t nnz) {
  if (!e.holder || e.values_hash != key || e.values.size() != static_cast<size_t>(nnz)) {
    return false;
  }
  return same_bytes(e.values.data(), ax, 8 * static_cast<size_t>(nnz));
}

KluHolderRef find_cached(KluPattern& p, uint64_t key, const double* ax, int64_t nnz) {
  std::lock_guard<std::mutex> lock(p.mutex);
  for (const KluNumericEntry& e : p.numeric_cache) {
    if (entry_holds(e, key, ax, nnz)) return e.holder;
  }
  return nullptr;
}

// Duplicates are summed in COO order, so equal inputs give equal bits.
void scatter_values(const KluPattern& p, const double* ax, int64_t nnz,
                    std::vector<double>& csc) {
  csc.assign(static_cast<size_t>(std::max<int64_t>(p.unique_nnz, 1)), 0.0);
  for (int64_t k = 0; k < nnz; ++k) csc[p.entry_pos[k]] += ax[k];
}

KluHolderRef factor_values(KluPattern& p, const double* ax, int64_t nnz,
                           std::string& error) {
  KluThreadContext& ctx = thread_context();
  scatter_values(p, ax, nnz, ctx.csc_values);
  ctx.common.status = KLU_OK;
  KluNumericPtr numeric(klu_factor(p.col_ptr.data(), p.row_idx.data(),
                                   ctx.csc_values.data(), p.symbolic.get(), &ctx.common));
  if (!numeric || ctx.common.status != KLU_OK) {
    error = numbered("morvane(klu): klu_factor failed (status ", ctx.common.status,
                     "; matrix may be singular)");
    return nullptr;
  }
  lu_factorization_count.fetch_add(1);
  return std::make_shared<KluNumericHolder>(std::move(numeric));
}

void insert_entry(KluPattern& p, uint64_t key, const double* ax, int64_t nnz,
                  const KluHolderRef& holder) {
  KluNumericEntry entry{key, std::vector<double>(ax, ax + nnz), holder};
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.numeric_cache.size() < lu_cache_capacity.load(std::memory_order_relaxed)) {
    p.numeric_cache.push_back(std::move(entry));
    return;
  }
  p.numeric_cache[p.next_replace] = std::move(entry);
  p.next_replace = (p.next_replace + 1) % p.numeric_cache.size();
}

}  // namespace

KluHolderRef get_lu_numeric(KluPattern& p, const double* ax, int64_t nnz,
                            std::string& error) {
  uint64_t key = fnv1a_words(ax, 8 * static_cast<size_t>(nnz), kFnvOffsetBasis);
  if (KluHolderRef hit = find_cached(p, key, ax, nnz)) return hit;
  KluHolderRef holder = factor_values(p, ax, nnz, error);
  if (holder) insert_entry(p, key, ax, nnz, holder);
  return holder;
}

}  // namespace morvane::lu
