#include "lu/lu_numeric.h"

#include <algorithm>
#include <limits>

#include "common/bytes.h"
#include "common/fnv1a.h"
#include "common/message.h"
#include "lu/klu_scalar.h"
#include "lu/thread_context.h"
#include "umfpack/umf_engine.h"

namespace morvane::lu {

std::atomic<size_t> lu_cache_capacity{32};
std::atomic<size_t> lu_api_cache_limit{2};
std::atomic<int64_t> lu_factorization_count{0};

std::mutex& lu_compute_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

namespace {

struct ValueKey {
  uint64_t hash;
  const double* data;
  size_t bytes;
  Engine engine;
  bool complex;
};

template <typename T>
ValueKey key_of(const LuPattern& p, const T* ax, Engine engine) {
  const size_t bytes = sizeof(T) * static_cast<size_t>(p.nnz());
  return {fnv1a_words(ax, bytes, kFnvOffsetBasis), reinterpret_cast<const double*>(ax), bytes,
          engine, is_complex_v<T>};
}

bool entry_holds(const NumericEntry& e, const ValueKey& k) {
  return e.holder && e.engine == k.engine && e.complex == k.complex && e.values_hash == k.hash &&
         e.values.size() * sizeof(double) == k.bytes && same_bytes(e.values.data(), k.data, k.bytes);
}

NumericRef find_cached(LuPattern& p, const ValueKey& k, bool refresh) {
  std::lock_guard<std::mutex> lock(p.mutex);
  auto& cache = p.numeric_cache;
  auto it = std::find_if(cache.begin(), cache.end(),
                         [&](const NumericEntry& e) { return entry_holds(e, k); });
  if (it == cache.end()) return nullptr;
  NumericRef hit = it->holder;
  if (refresh) std::rotate(it, it + 1, cache.end());
  return hit;
}

size_t limit_of(const NumericPolicy& policy) {
  return std::min(policy.keep, lu_cache_capacity.load(std::memory_order_relaxed));
}

// Everything beyond the limit leaves, oldest first. Caller holds p.mutex.
void trim(LuPattern& p, size_t limit) {
  if (p.numeric_cache.size() <= limit) return;
  const auto excess = static_cast<std::ptrdiff_t>(p.numeric_cache.size() - limit);
  p.numeric_cache.erase(p.numeric_cache.begin(), p.numeric_cache.begin() + excess);
}

void insert_entry(LuPattern& p, const ValueKey& k, const NumericPolicy& policy,
                  const NumericRef& holder) {
  NumericEntry entry{k.hash, k.engine, k.complex,
                     std::vector<double>(k.data, k.data + k.bytes / sizeof(double)), holder};
  std::lock_guard<std::mutex> lock(p.mutex);
  p.numeric_cache.push_back(std::move(entry));
  // A lowered capacity takes effect here.
  trim(p, limit_of(policy));
}

// Duplicates are summed in COO order, so equal inputs give equal bits.
template <typename T>
T* scatter_values(const LuPattern& p, const T* ax, std::vector<double>& csc) {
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

const char* singular_message(Engine e) {
  return e == Engine::kKlu ? kSingularMessage : umf::kSingularMessage;
}

Status not_finite(Engine e) {
  return Status::Invalid(e == Engine::kKlu ? kNotFiniteMessage
                                           : "morvane(umfpack): matrix values are not finite");
}

Status klu_failure(int status) {
  if (status == KLU_SINGULAR) return Status::Internal(kSingularMessage);
  return Status::Internal(
      numbered("morvane(klu): klu_factor failed (status ", status, "; matrix may be singular)"));
}

int* col_ptr(LuPattern& p) { return p.col_ptr.data(); }
int* row_idx(LuPattern& p) { return p.row_idx.data(); }

// Reciprocal pivot growth of a factorization of `csc`; NaN when KLU cannot
// tell.
template <typename T>
double rgrowth(LuPattern& p, T* csc, klu_numeric* numeric, klu_common& common) {
  if (!Klu<T>::rgrowth(col_ptr(p), row_idx(p), reinterpret_cast<double*>(csc),
                       p.symbolic.get(), numeric, &common)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return common.rgrowth;
}

template <typename T>
Status klu_fresh(LuPattern& p, T* csc, bool measure, NumericRef& out) {
  KluThreadContext& ctx = thread_context();
  ctx.common.status = KLU_OK;
  klu_numeric* numeric = Klu<T>::factor(col_ptr(p), row_idx(p), reinterpret_cast<double*>(csc),
                                        p.symbolic.get(), &ctx.common);
  auto holder = std::make_shared<NumericHolder>(numeric, is_complex_v<T>);
  if (!numeric || ctx.common.status != KLU_OK) return klu_failure(ctx.common.status);
  lu_factorization_count.fetch_add(1);
  if (measure) holder->fresh_rgrowth = rgrowth(p, csc, numeric, ctx.common);
  out = std::move(holder);
  return Status::Ok();
}

// The entry that the next insertion would push out, if nothing else holds
// it and its KLU factorization can be refactored with values of scalar T.
// Removed from the cache when returned. Caller holds lu_compute_mutex(), so
// no call can take a new reference meanwhile.
template <typename T>
NumericRef take_victim(LuPattern& p, const NumericPolicy& policy) {
  std::lock_guard<std::mutex> lock(p.mutex);
  auto& cache = p.numeric_cache;
  if (cache.empty() || cache.size() < limit_of(policy)) return nullptr;
  NumericEntry& oldest = cache.front();
  const NumericRef& h = oldest.holder;
  if (!h || h.use_count() != 1 || h->engine() != Engine::kKlu || !h->holds_kind<T>() ||
      h->klu() == nullptr || !(h->fresh_rgrowth > 0.0)) {
    return nullptr;
  }
  NumericRef victim = std::move(oldest.holder);
  cache.erase(cache.begin());
  return victim;
}

// klu_refactor of the victim with the new values, kept if its pivots hold.
template <typename T>
bool klu_refactor_in_place(LuPattern& p, T* csc, const NumericRef& victim) {
  KluThreadContext& ctx = thread_context();
  ctx.common.status = KLU_OK;
  int ok = Klu<T>::refactor(col_ptr(p), row_idx(p), reinterpret_cast<double*>(csc),
                            p.symbolic.get(), victim->klu(), &ctx.common);
  if (!ok || ctx.common.status != KLU_OK) return false;
  lu_factorization_count.fetch_add(1);
  const double growth = rgrowth(p, csc, victim->klu(), ctx.common);
  return growth >= kRefactorGrowthRatio * victim->fresh_rgrowth;
}

template <typename T>
Status klu_numeric_of(LuPattern& p, const T* ax, const NumericPolicy& policy, NumericRef& out) {
  T* csc = scatter_values(p, ax, thread_context().csc_values);
  // KLU's row scaling can turn a NaN into a finite log-determinant.
  if (!all_finite(csc, p.unique_nnz)) return not_finite(Engine::kKlu);
  if (policy.refactor) {
    if (NumericRef victim = take_victim<T>(p, policy)) {
      if (klu_refactor_in_place(p, csc, victim)) {
        out = std::move(victim);
        return Status::Ok();
      }
      victim->release_klu();
    }
  }
  return klu_fresh(p, csc, policy.refactor, out);
}

template <typename T>
Status umf_numeric_of(LuPattern& p, const T* ax, NumericRef& out) {
  T* csc = scatter_values(p, ax, thread_context().csc_values);
  if (!all_finite(csc, p.unique_nnz)) return not_finite(Engine::kUmfpack);
  umf::UmfObject& symbolic = p.umf_symbolic[is_complex_v<T> ? 1 : 0];
  if (!symbolic) {
    Status s = umf::analyse<T>(static_cast<int>(p.n), col_ptr(p), row_idx(p), symbolic);
    if (!s.ok()) return s;
  }
  umf::UmfObject numeric;
  Status s = umf::factor<T>(col_ptr(p), row_idx(p), csc, symbolic.get(), numeric);
  if (!s.ok()) return s;
  lu_factorization_count.fetch_add(1);
  out = std::make_shared<NumericHolder>(std::move(numeric), is_complex_v<T>);
  return Status::Ok();
}

}  // namespace

template <typename T>
Status get_lu_numeric(LuPattern& p, const T* ax, const NumericPolicy& policy, NumericRef& out) {
  if (p.n == 0) {
    out = std::make_shared<NumericHolder>(static_cast<klu_numeric*>(nullptr), is_complex_v<T>);
    return Status::Ok();
  }
  if (p.deficient()) return Status::Internal(singular_message(policy.engine));
  const ValueKey key = key_of(p, ax, policy.engine);
  if (NumericRef hit = find_cached(p, key, policy.refresh_on_hit)) {
    out = std::move(hit);
    return Status::Ok();
  }
  Status s = policy.engine == Engine::kKlu ? klu_numeric_of(p, ax, policy, out)
                                           : umf_numeric_of(p, ax, out);
  if (s.ok()) insert_entry(p, key, policy, out);
  return s;
}

template Status get_lu_numeric<double>(LuPattern&, const double*, const NumericPolicy&,
                                       NumericRef&);
template Status get_lu_numeric<complex128>(LuPattern&, const complex128*, const NumericPolicy&,
                                           NumericRef&);

}  // namespace morvane::lu
