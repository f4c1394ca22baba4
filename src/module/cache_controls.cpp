// Sizing, counting and clearing the engines' caches. Every function keeps
// the GIL while it waits for an engine lock: the custom calls that may hold
// those locks never need the GIL, so the wait always ends. No function holds
// two engines' locks together.
#include "module/cache_controls.h"

#include <cstdint>
#include <mutex>

#include "cholesky/context.h"
#include "cholesky/numeric.h"
#include "cholesky/pattern.h"
#include "cholesky/tokens.h"
#include "lu/lu_engine.h"
#include "mumps/mumps_engine.h"

namespace nb = nanobind;

namespace morvane::module {

namespace {

void set_lu_cache_size(uint64_t size) { lu::set_cache_capacity(size); }

void set_num_cache_size(uint64_t size) {
  std::lock_guard<std::mutex> lock(chol::engine_mutex());
  chol::trim_slots(size);
}

int64_t factorization_count() {
  std::lock_guard<std::mutex> lock(chol::engine_mutex());
  return chol::factorization_count() + lu::factorization_count() +
         mumps::factorization_count();
}

void clear_cache() {
  {
    std::lock_guard<std::mutex> lock(chol::engine_mutex());
    // Without a started context no pattern can exist; clearing must not
    // start CHOLMOD.
    if (chol::cholmod_started()) {
      chol::clear_patterns();
      chol::release_workspace();
    }
    chol::clear_token_registry();
  }
  lu::clear_caches();
  mumps::clear_caches();
}

uint64_t cache_size() {
  uint64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(chol::engine_mutex());
    total += chol::pattern_count();
  }
  return total + lu::pattern_count() + mumps::pattern_count();
}

void set_supernodal(int32_t value) {
  std::lock_guard<std::mutex> lock(chol::engine_mutex());
  chol::set_supernodal_mode(value);
}

}  // namespace

void def_cache_size_setters(nb::module_& m) {
  m.def("set_lu_cache_size", &set_lu_cache_size);
  m.def("set_num_cache_size", &set_num_cache_size);
}

void def_cache_queries(nb::module_& m) {
  m.def("factorization_count", &factorization_count);
  m.def("clear_cache", &clear_cache);
  m.def("cache_size", &cache_size);
  m.def("set_supernodal", &set_supernodal);
}

}  // namespace morvane::module
