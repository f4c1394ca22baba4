#pragma once

#include <nanobind/nanobind.h>

namespace morvane::module {

// solve_np, logdet_np, selinv_np.
void def_numpy_functions(nanobind::module_& m);

}  // namespace morvane::module
