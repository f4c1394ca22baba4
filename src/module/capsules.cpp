#include "module/capsules.h"

#include "bindings/handlers.h"

namespace nb = nanobind;

namespace morvane::module {

namespace {

// A capsule with no name and no context: the handler is a static function of
// the module and is never freed.
template <XLA_FFI_Error* (*Entry)(XLA_FFI_CallFrame*)>
nb::capsule handler_capsule() {
  return nb::capsule(reinterpret_cast<void*>(Entry));
}

}  // namespace

void def_capsule_getters(nb::module_& m) {
#define MORVANE_DEF_CAPSULE(name) \
  m.def(#name "_capsule", &handler_capsule<&bindings::name>);
  MORVANE_CHOLESKY_HANDLERS(MORVANE_DEF_CAPSULE)
  MORVANE_LU_HANDLERS(MORVANE_DEF_CAPSULE)
#undef MORVANE_DEF_CAPSULE
}

}  // namespace morvane::module
