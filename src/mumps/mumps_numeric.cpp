#include "mumps/mumps_numeric.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/bytes.h"
#include "common/dense_layout.h"
#include "mumps/engine_lock.h"
#include "mumps/mumps_status.h"
#include "mumps/prefix.h"

namespace morvane::mumps {

namespace {

// Working arrays kept from call to call, so that steady-state work
// allocates nothing; one set for the process, used under the engine lock.
struct Scratch {
  std::vector<double> values;
  std::vector<double> rhs;
};

Scratch& scratch() {
  static auto* s = new Scratch;
  return *s;
}

FactorRef find_cached(Pattern& p, const std::vector<double>& values, bool complex) {
  auto& cache = p.cache;
  auto it = std::find_if(cache.begin(), cache.end(), [&](const CachedFactor& e) {
    return e.complex == complex && e.values.size() == values.size() &&
           same_bytes(e.values.data(), values.data(), values.size() * sizeof(double));
  });
  if (it == cache.end()) return nullptr;
  FactorRef hit = it->factor;
  std::rotate(it, it + 1, cache.end());
  return hit;
}

// The oldest entry's factorization, taken out of the cache to be refactored,
// when the cache is full and nothing else holds it.
template <typename T>
FactorRef take_victim(Pattern& p, std::vector<double>& spare) {
  auto& cache = p.cache;
  if (cache.size() < kCachedPerPattern) return nullptr;
  CachedFactor& oldest = cache.front();
  if (oldest.factor.use_count() != 1 || oldest.complex != is_complex_v<T> ||
      oldest.factor->instance<T>() == nullptr) {
    return nullptr;
  }
  FactorRef victim = std::move(oldest.factor);
  spare = std::move(oldest.values);
  cache.erase(cache.begin());
  return victim;
}

// An instance analysed with the pattern's pivot order. The pattern's first
// instance computes that order and is then analysed again with it, like
// every later one: MUMPS's analysis from a given order builds another tree
// than the one it computed the order with, and instances whose trees differ
// give the same values results that differ in their last bits.
template <typename T>
StatusOr<std::unique_ptr<Instance<T>>> fresh_instance(Pattern& p) {
  MORVANE_ASSIGN_OR_RETURN(std::unique_ptr<Instance<T>> inst, Instance<T>::create());
  const int n = static_cast<int>(p.n);
  if (p.perm.empty()) {
    MORVANE_RETURN_IF_ERROR(inst->analyse(n, p.irn, p.jcn, {}));
    p.perm = inst->pivot_order();
  }
  MORVANE_RETURN_IF_ERROR(inst->analyse(n, p.irn, p.jcn, p.perm));
  return {std::move(inst)};
}

}  // namespace

template <typename T>
StatusOr<FactorRef> get_factorization(Pattern& p, const T* ax) {
  if (p.n == 0) return std::make_shared<Factorization>(is_complex_v<T>);
  if (p.deficient) return singular();
  std::vector<double>& values = scratch().values;
  if (!lu::gather_csc_values(p.values_plan, ax, values)) return not_finite();
  if (FactorRef hit = find_cached(p, values, is_complex_v<T>)) return hit;
  std::vector<double> spare;
  FactorRef f = take_victim<T>(p, spare);
  if (!f) {
    MORVANE_ASSIGN_OR_RETURN(std::unique_ptr<Instance<T>> inst, fresh_instance<T>(p));
    f = std::make_shared<Factorization>(std::move(inst));
  }
  MORVANE_ASSIGN_OR_RETURN(f->info, f->instance<T>()->factor(as_scalars<T>(values.data())));
  count_factorization();
  p.cache.push_back(CachedFactor{is_complex_v<T>, std::move(values), f});
  while (p.cache.size() > kCachedPerPattern) {
    spare = std::move(p.cache.front().values);
    p.cache.erase(p.cache.begin());
  }
  values = std::move(spare);
  return f;
}

template <typename T>
Status solve_with(const Factorization& f, const T* b, int64_t n, int64_t nrhs, T* x) {
  // A singular matrix is refused whatever the right-hand side holds.
  if (f.singular()) return singular();
  if (n == 0 || nrhs == 0) return Status::Ok();
  if (nrhs > INT_MAX) return kPrefix.invalid("too many right-hand sides for MUMPS");
  Instance<T>* inst = f.instance<T>();
  if (inst == nullptr) return kPrefix.internal("factorization of another scalar");
  // One column is its own column-major layout: it is solved where the
  // result goes.
  if (nrhs == 1) {
    std::memmove(x, b, sizeof(T) * static_cast<size_t>(n));
    return inst->solve(x, 1);
  }
  std::vector<double>& work = scratch().rhs;
  work.resize(static_cast<size_t>(n * nrhs) * doubles_per<T>);
  T* cols = as_scalars<T>(work.data());
  row_to_column_major(b, n, nrhs, cols);
  Status s = inst->solve(cols, static_cast<int>(nrhs));
  if (s.ok()) column_to_row_major(cols, n, nrhs, x);
  return s;
}

void release_scratch() {
  std::vector<double>().swap(scratch().values);
  std::vector<double>().swap(scratch().rhs);
}

template StatusOr<FactorRef> get_factorization<double>(Pattern&, const double*);
template StatusOr<FactorRef> get_factorization<complex128>(Pattern&, const complex128*);
template Status solve_with<double>(const Factorization&, const double*, int64_t, int64_t,
                                   double*);
template Status solve_with<complex128>(const Factorization&, const complex128*, int64_t,
                                       int64_t, complex128*);

}  // namespace morvane::mumps
