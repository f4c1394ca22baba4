#include "module/numpy_functions.h"

namespace morvane::module {

void def_numpy_functions(nanobind::module_&) {}

}  // namespace morvane::module
