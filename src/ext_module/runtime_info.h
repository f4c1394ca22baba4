#pragma once

#include <nanobind/nanobind.h>

namespace morvane::module {

// What a bug report needs from the native side: the SuiteSparse versions
// compiled in and loaded, the OpenBLAS build and thread count, the
// supernodal setting.
nanobind::dict runtime_info();

}  // namespace morvane::module
