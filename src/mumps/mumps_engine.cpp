// The MUMPS engine's share of the module's cache controls.
#include "mumps/mumps_engine.h"

#include <memory>
#include <mutex>

#include "mumps/engine_lock.h"
#include "mumps/mumps_instance.h"
#include "mumps/mumps_numeric.h"
#include "mumps/mumps_pattern.h"
#include "mumps/mumps_tokens.h"

namespace morvane::mumps {

namespace {

using EngineLock = std::lock_guard<std::mutex>;

}  // namespace

int64_t factorization_count() { return factorizations_made(); }

size_t pattern_count() {
  EngineLock lock(engine_mutex());
  return cached_pattern_count();
}

// Evicted factors free their MUMPS instances, which only run under the
// engine lock.
void set_held_factor_capacity(size_t capacity) {
  EngineLock lock(engine_mutex());
  set_held_capacity(capacity);
}

size_t held_factor_count() { return held_count(); }

void clear_caches() {
  EngineLock lock(engine_mutex());
  clear_held_factors();
  clear_patterns();
  release_scratch();
}

std::string loaded_version() {
  EngineLock lock(engine_mutex());
  StatusOr<std::unique_ptr<Instance<double>>> inst = Instance<double>::create();
  return inst.ok() ? (*inst)->version() : "unknown";
}

std::string compiled_version() { return MUMPS_VERSION; }

}  // namespace morvane::mumps
