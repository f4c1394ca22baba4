#include <nanobind/nanobind.h>

#include "module/cache_controls.h"
#include "module/capsules.h"
#include "module/numpy_functions.h"
#include "ext_module/ext_module.h"

NB_MODULE(morvane_cpp, m) {
  m.doc() = "CHOLMOD sparse Cholesky as XLA FFI custom calls";
  morvane::module::def_capsule_getters(m);
  morvane::module::def_cache_size_setters(m);
  morvane::module::def_numpy_functions(m);
  morvane::module::def_cache_queries(m);
  morvane::module::def_ext_submodule(m);
}
