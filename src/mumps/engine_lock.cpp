#include "mumps/engine_lock.h"

#include <atomic>

namespace morvane::mumps {

namespace {

std::atomic<int64_t> factorizations{0};

}  // namespace

// Heap-held and never destroyed: XLA threads may still be inside a handler
// while the process tears down its statics.
std::mutex& engine_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

int64_t factorizations_made() { return factorizations.load(); }

void count_factorization() { factorizations.fetch_add(1); }

}  // namespace morvane::mumps
