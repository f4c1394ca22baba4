// Placeholder LU engine state until the engine is built.
#include <atomic>

#include "lu/lu_engine.h"

namespace morvane::lu {

void set_cache_capacity(uint64_t) {}
int64_t factorization_count() { return 0; }
size_t pattern_count() { return 0; }
void clear_caches() {}

}  // namespace morvane::lu
