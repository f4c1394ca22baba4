#include <nanobind/nanobind.h>

#include "module/module_parts.h"

namespace nb = nanobind;

NB_MODULE(morvane_cpp, m) {
  using namespace morvane::module;
  m.doc() = "CHOLMOD sparse Cholesky as XLA FFI custom calls";
  def_capsule_getters(m);
  def_cache_size_setters(m);
  def_numpy_functions(m);
  def_cache_queries(m);

  // The private submodule morvane_cpp._ext: the extension handlers and the
  // native functions beyond the module's fixed surface.
  nb::module_ ext = m.def_submodule("_ext", "Extension handlers and native functions");
  ext.def("handlers", &extension_handler_capsules,
          "Every extension custom-call handler as a dict name -> capsule.");
  ext.def("runtime_info", &runtime_info,
          "SuiteSparse versions (loaded and compiled), OpenBLAS build, core and "
          "thread count, and the supernodal setting, as a dict.");
  def_lu_functions(ext);
  def_held_factor_functions(ext);
  def_thread_functions(ext);
}
