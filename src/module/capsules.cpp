#include "module/module_parts.h"
#include "xla/handlers.h"

namespace nb = nanobind;

namespace morvane::module {

namespace {

// A capsule with no name and no context: the handler is a static function of
// the module and is never freed.
nb::capsule handler_capsule(XLA_FFI_Error* (*entry)(XLA_FFI_CallFrame*)) {
  return nb::capsule(reinterpret_cast<void*>(entry));
}

template <XLA_FFI_Error* (*Entry)(XLA_FFI_CallFrame*)>
nb::capsule capsule_getter() {
  return handler_capsule(Entry);
}

}  // namespace

void def_capsule_getters(nb::module_& m) {
#define MORVANE_DEF_CAPSULE(name) \
  m.def(#name "_capsule", &capsule_getter<&handlers::name>);
  MORVANE_CHOLESKY_HANDLERS(MORVANE_DEF_CAPSULE)
  MORVANE_LU_HANDLERS(MORVANE_DEF_CAPSULE)
#undef MORVANE_DEF_CAPSULE
}

nb::dict extension_handler_capsules() {
  nb::dict out;
#define MORVANE_EXT_CAPSULE(name) out[#name] = handler_capsule(&handlers::name);
  MORVANE_EXT_HANDLERS(MORVANE_EXT_CAPSULE)
#undef MORVANE_EXT_CAPSULE
  return out;
}

}  // namespace morvane::module
