#pragma once

#include <nanobind/nanobind.h>

namespace morvane::module {

// The private submodule morvane_cpp._ext: the extension handlers and the
// native functions beyond the module's specified surface.
void def_ext_submodule(nanobind::module_& m);

}  // namespace morvane::module
