#include "ext_module/ext_module.h"

#include "ext_bindings/ext_handlers.h"
#include "ext_module/runtime_info.h"
#include "ext_module/lu_functions.h"

namespace nb = nanobind;

namespace morvane::module {

namespace {

// Unnamed capsules, like the specified getters': the handlers are static
// functions of the module and are never freed.
nb::dict handler_capsules() {
  nb::dict out;
#define MORVANE_EXT_CAPSULE(name) \
  out[#name] = nb::capsule(reinterpret_cast<void*>(&bindings::name));
  MORVANE_EXT_HANDLERS(MORVANE_EXT_CAPSULE)
#undef MORVANE_EXT_CAPSULE
  return out;
}

}  // namespace

void def_ext_submodule(nb::module_& m) {
  nb::module_ ext = m.def_submodule("_ext", "Extension handlers and native functions");
  ext.def("handlers", &handler_capsules,
          "Every extension custom-call handler as a dict name -> capsule.");
  ext.def("runtime_info", &runtime_info,
          "SuiteSparse versions (loaded and compiled), OpenBLAS build, core and "
          "thread count, and the supernodal setting, as a dict.");
  def_lu_functions(ext);
}

}  // namespace morvane::module
