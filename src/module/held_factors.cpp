// The capacity of the factors held for the extension calls, the same number
// for each engine, each holding its own factors (no call holds two
// engines' locks together). The float64 calls' factors are not counted
// and never evicted.
#include <cstdint>

#include "cholesky/chol_engine.h"
#include "common/token_registry.h"
#include "lu/lu_engine.h"
#include "module/module_parts.h"
#include "mumps/mumps_engine.h"

namespace nb = nanobind;

namespace morvane::module {

namespace {

void set_factor_capacity(uint64_t capacity) {
  chol::set_held_factor_capacity(static_cast<size_t>(capacity));
  lu::set_held_factor_capacity(static_cast<size_t>(capacity));
  mumps::set_held_factor_capacity(static_cast<size_t>(capacity));
}

// Every engine holds the same number; the Cholesky engine's answers.
size_t factor_capacity() { return chol::held_factor_capacity(); }

nb::dict held_factor_count() {
  nb::dict out;
  out["cholesky"] = chol::held_factor_count();
  out["lu"] = lu::held_factor_count();
  out["ldl"] = mumps::held_factor_count();
  return out;
}

}  // namespace

void def_held_factor_functions(nb::module_& ext) {
  ext.def("set_factor_capacity", &set_factor_capacity, nb::arg("capacity"),
          "Held factors of the extension calls kept per engine; lowering it evicts the "
          "least recently used now.");
  ext.def("factor_capacity", &factor_capacity, "The capacity set_factor_capacity set.");
  ext.def("held_factor_count", &held_factor_count,
          "Held factors of the extension calls, per engine.");
  ext.attr("DEFAULT_FACTOR_CAPACITY") = kDefaultFactorCapacity;
}

}  // namespace morvane::module
