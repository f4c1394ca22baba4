#include "bindings/binding_lists.h"
#include "cholesky_ext_calls/calls.h"
#include "ext_bindings/ext_binding_lists.h"
#include "ext_bindings/ext_handlers.h"

namespace morvane::bindings {

namespace impl = ::morvane::chol_ext;

MORVANE_DEFINE_ENTRY(chol_solve, impl::chol_solve,
                     any_coo_operands().Arg<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().Attr<int64_t>("mode"),
                     impl::kPrefix)

}  // namespace morvane::bindings
