// The Cholesky engine's share of the module's cache controls.
#include "cholesky/chol_engine.h"

#include <mutex>

#include "cholesky/context.h"
#include "cholesky/numeric.h"
#include "cholesky/pattern.h"
#include "cholesky/tokens.h"

namespace morvane::chol {

namespace {

using EngineLock = std::lock_guard<std::mutex>;

}  // namespace

void set_slot_capacity(uint64_t size) {
  EngineLock lock(engine_mutex());
  trim_slots(size);
}

void set_held_factor_capacity(size_t capacity) {
  EngineLock lock(engine_mutex());
  set_held_capacity(capacity);
}

size_t held_factor_capacity() {
  EngineLock lock(engine_mutex());
  return held_capacity();
}

size_t held_factor_count() {
  EngineLock lock(engine_mutex());
  return held_count();
}

int64_t factorization_count() {
  EngineLock lock(engine_mutex());
  return factorizations_made();
}

size_t pattern_count() {
  EngineLock lock(engine_mutex());
  return cached_pattern_count();
}

void clear_caches() {
  EngineLock lock(engine_mutex());
  // Without a started context no pattern can exist; clearing must not
  // start CHOLMOD.
  if (cholmod_started()) {
    clear_patterns();
    release_workspace();
  }
  clear_token_registry();
}

void set_supernodal(int value) {
  EngineLock lock(engine_mutex());
  set_supernodal_mode(value);
}

int supernodal() {
  EngineLock lock(engine_mutex());
  return supernodal_mode();
}

}  // namespace morvane::chol
