#pragma once

#include <nanobind/nanobind.h>

namespace morvane::module {

// The LU native functions of morvane_cpp._ext: the pattern analysis behind
// method="auto" and the number of factorizations the extension calls keep.
void def_lu_functions(nanobind::module_& ext);

}  // namespace morvane::module
