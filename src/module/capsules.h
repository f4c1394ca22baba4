#pragma once

#include <nanobind/nanobind.h>

namespace morvane::module {

// Registers the 21 capsule getters in the order of the handler table.
void def_capsule_getters(nanobind::module_& m);

}  // namespace morvane::module
