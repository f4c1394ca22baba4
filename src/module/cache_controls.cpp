// Sizing, counting and clearing the engines' caches, through each engine's
// own controls (cholesky/chol_engine.h, lu/lu_engine.h, mumps/mumps_engine.h),
// which take its locks, waiting for the calls in flight. Every function lets
// go of the GIL while it waits: the custom calls never need it, but a call in
// flight may be waiting for a Python thread that does (a batch whose next
// shard a Python thread is about to dispatch), and other Python threads keep
// running meanwhile. No function holds two engines' locks
// together.
#include <cstdint>

#include "cholesky/chol_engine.h"
#include "lu/lu_engine.h"
#include "module/module_parts.h"
#include "mumps/mumps_engine.h"

namespace nb = nanobind;

namespace morvane::module {

namespace {

using Unlocked = nb::gil_scoped_release;

void set_lu_cache_size(uint64_t size) { lu::set_cache_capacity(size); }

void set_num_cache_size(uint64_t size) {
  Unlocked unlocked;
  chol::set_slot_capacity(size);
}

int64_t factorization_count() {
  Unlocked unlocked;
  return chol::factorization_count() + lu::factorization_count() + mumps::factorization_count();
}

void clear_cache() {
  Unlocked unlocked;
  chol::clear_caches();
  lu::clear_caches();
  mumps::clear_caches();
}

uint64_t cache_size() {
  Unlocked unlocked;
  return chol::pattern_count() + lu::pattern_count() + mumps::pattern_count();
}

void set_supernodal(int32_t value) {
  Unlocked unlocked;
  chol::set_supernodal(value);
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
