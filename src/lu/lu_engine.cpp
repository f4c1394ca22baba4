// The LU engine's share of the module's cache controls.
#include "lu/lu_engine.h"

#include <algorithm>
#include <mutex>

#include "lu/lu_numeric.h"
#include "lu/lu_pattern.h"
#include "lu/lu_scratch.h"
#include "lu/lu_tokens.h"

namespace morvane::lu {

void set_cache_capacity(uint64_t size) {
  lu_cache_capacity.store(static_cast<size_t>(std::max<uint64_t>(size, 1)),
                          std::memory_order_relaxed);
}

void set_api_cache_limit(uint64_t size) {
  lu_api_cache_limit.store(static_cast<size_t>(std::max<uint64_t>(size, 1)));
}

void set_held_factor_capacity(size_t capacity) { set_lu_held_capacity(capacity); }

size_t held_factor_count() { return lu_held_count(); }

int64_t factorization_count() { return lu_factorization_count.load(); }

size_t pattern_count() { return lu_pattern_count(); }

void clear_caches() {
  // Alone in the engine: every call in flight has ended, and every thread's
  // scratch may be freed.
  std::lock_guard<EngineLock> alone(lu_engine_lock());
  clear_lu_caches();
  release_lu_scratch();
}

}  // namespace morvane::lu
