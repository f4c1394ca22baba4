#include "mumps/mumps_engine.h"

#include <atomic>
#include <memory>

#include "mumps/mumps_instance.h"
#include "mumps/mumps_numeric.h"
#include "mumps/mumps_pattern.h"
#include "mumps/mumps_tokens.h"

namespace morvane::mumps {

namespace {

std::atomic<int64_t> factorizations{0};

}  // namespace

std::mutex& engine_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

int64_t factorization_count() { return factorizations.load(); }

void count_factorization() { factorizations.fetch_add(1); }

size_t pattern_count() {
  std::lock_guard<std::mutex> lock(engine_mutex());
  return cached_pattern_count();
}

void clear_caches() {
  std::lock_guard<std::mutex> lock(engine_mutex());
  clear_held_factors();
  clear_patterns();
  release_scratch();
}

std::string loaded_version() {
  std::lock_guard<std::mutex> lock(engine_mutex());
  std::unique_ptr<Instance<double>> inst;
  if (!Instance<double>::create(inst).ok()) return "unknown";
  return inst->version();
}

std::string compiled_version() { return MUMPS_VERSION; }

}  // namespace morvane::mumps
