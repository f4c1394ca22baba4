#include "lu/lu_numeric.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/fnv1a.h"
#include "common/message.h"
#include "lu/klu_scalar.h"
#include "lu/thread_context.h"

namespace morvane::lu {

std::atomic<size_t> lu_cache_capacity{32};
std::atomic<size_t> lu_api_cache_limit{2};
std::atomic<int64_t> lu_factorization_count{0};

std::mutex& lu_compute_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

namespace {

template <typename T>
size_t value_bytes(const KluPattern& p) {
  return sizeof(T) * static_cast<size_t>(p.nnz());
}

template <typename T>
bool entry_holds(const KluNumericEntry& e, uint64_t key, const T* ax, size_t bytes) {
  if (!e.holder || e.complex != is_complex_v<T> || e.values_hash != key ||
      e.values.size() * sizeof(double) != bytes) {
    return false;
  }
  return same_bytes(e.values.data(), ax, bytes);
}

template <typename T>
KluHolderRef find_cached(KluPattern& p, uint64_t key, const T* ax) {
  std::lock_guard<std::mutex> lock(p.mutex);
  for (const KluNumericEntry& e : p.numeric_cache) {
    if (entry_holds(e, key, ax, value_bytes<T>(p))) return e.holder;
  }
  return nullptr;
}

// Duplicates are summed in COO order, so equal inputs give equal bits.
template <typename T>
T* scatter_values(const KluPattern& p, const T* ax, std::vector<double>& csc) {
  csc.assign(std::max<size_t>(static_cast<size_t>(p.unique_nnz), 1) * doubles_per<T>, 0.0);
  T* out = reinterpret_cast<T*>(csc.data());
  for (int64_t k = 0; k < p.nnz(); ++k) out[p.entry_pos[k]] += ax[k];
  return out;
}

template <typename T>
bool all_finite(const T* v, int64_t count) {
  for (int64_t k = 0; k < count; ++k) {
    if (!is_finite(v[k])) return false;
  }
  return true;
}

Status klu_failure(int status) {
  if (status == KLU_SINGULAR) return Status::Internal(kSingularMessage);
  return Status::Internal(
      numbered("morvane(klu): klu_factor failed (status ", status, "; matrix may be singular)"));
}

template <typename T>
Status factor_values(KluPattern& p, const T* ax, KluHolderRef& out) {
  KluThreadContext& ctx = thread_context();
  T* csc = scatter_values(p, ax, ctx.csc_values);
  // KLU's row scaling can turn a NaN into a finite log-determinant.
  if (!all_finite(csc, p.unique_nnz)) return Status::Invalid(kNotFiniteMessage);
  ctx.common.status = KLU_OK;
  klu_numeric* numeric = Klu<T>::factor(p.col_ptr.data(), p.row_idx.data(),
                                        reinterpret_cast<double*>(csc), p.symbolic.get(),
                                        &ctx.common);
  auto holder = std::make_shared<KluNumericHolder>(numeric, is_complex_v<T>);
  if (!numeric || ctx.common.status != KLU_OK) return klu_failure(ctx.common.status);
  lu_factorization_count.fetch_add(1);
  out = std::move(holder);
  return Status::Ok();
}

template <typename T>
void insert_entry(KluPattern& p, uint64_t key, const T* ax, size_t keep,
                  const KluHolderRef& holder) {
  const auto* first = reinterpret_cast<const double*>(ax);
  KluNumericEntry entry{key, is_complex_v<T>,
                        std::vector<double>(first, first + p.nnz() * doubles_per<T>), holder};
  std::lock_guard<std::mutex> lock(p.mutex);
  const size_t limit = std::min(keep, lu_cache_capacity.load(std::memory_order_relaxed));
  p.numeric_cache.push_back(std::move(entry));
  // A lowered capacity takes effect here: everything beyond it goes.
  if (p.numeric_cache.size() > limit) {
    const auto excess = static_cast<std::ptrdiff_t>(p.numeric_cache.size() - limit);
    p.numeric_cache.erase(p.numeric_cache.begin(), p.numeric_cache.begin() + excess);
  }
}

}  // namespace

template <typename T>
Status get_lu_numeric(KluPattern& p, const T* ax, size_t keep, KluHolderRef& out) {
  if (p.n == 0) {
    out = std::make_shared<KluNumericHolder>(nullptr, is_complex_v<T>);
    return Status::Ok();
  }
  if (p.deficient()) return Status::Internal(kSingularMessage);
  const uint64_t key = fnv1a_words(ax, value_bytes<T>(p), kFnvOffsetBasis);
  if (KluHolderRef hit = find_cached(p, key, ax)) {
    out = std::move(hit);
    return Status::Ok();
  }
  Status s = factor_values(p, ax, out);
  if (s.ok()) insert_entry(p, key, ax, keep, out);
  return s;
}

template Status get_lu_numeric<double>(KluPattern&, const double*, size_t, KluHolderRef&);
template Status get_lu_numeric<complex128>(KluPattern&, const complex128*, size_t,
                                           KluHolderRef&);

}  // namespace morvane::lu
