// The Cholesky engine's share of the module's cache controls.
#include "cholesky/chol_engine.h"

#include <mutex>

#include "cholesky/context.h"
#include "cholesky/numeric.h"
#include "cholesky/pattern.h"
#include "cholesky/tokens.h"

namespace morvane::chol {

namespace {

// Alone in the engine: no call is in flight, so every thread's state and
// every pattern's pools may be touched.
using Alone = std::lock_guard<EngineLock>;

}  // namespace

void set_slot_capacity(uint64_t size) {
  Alone lock(engine_lock());
  trim_slots(size);
}

void set_held_factor_capacity(size_t capacity) {
  Alone lock(engine_lock());
  set_held_capacity(capacity);
}

size_t held_factor_capacity() {
  Alone lock(engine_lock());
  return held_capacity();
}

size_t held_factor_count() {
  Alone lock(engine_lock());
  return held_count();
}

int64_t factorization_count() {
  Alone lock(engine_lock());
  return factorizations_made();
}

size_t pattern_count() {
  Alone lock(engine_lock());
  return cached_pattern_count();
}

void clear_caches() {
  Alone lock(engine_lock());
  // Without a started context no pattern can exist; clearing must not
  // start CHOLMOD.
  if (cholmod_started()) {
    clear_patterns();
    release_workspaces();
  }
  clear_token_registry();
}

void set_supernodal(int value) {
  Alone lock(engine_lock());
  set_supernodal_mode(value);
}

int supernodal() {
  Alone lock(engine_lock());
  return supernodal_mode();
}

}  // namespace morvane::chol
