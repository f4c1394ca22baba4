#include "bindings/binding_lists.h"
#include "ext_bindings/ext_binding_lists.h"
#include "ext_bindings/ext_handlers.h"
#include "mumps_ext_calls/calls.h"

namespace morvane::bindings {

namespace impl = ::morvane::mumps_ext;

MORVANE_DEFINE_ENTRY(ldl_solve, impl::ldl_solve,
                     any_coo_operands().Arg<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>(),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_slogdet, impl::ldl_slogdet,
                     any_coo_operands().Ret<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().Attr<int64_t>("n"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_inertia, impl::ldl_inertia,
                     any_coo_operands().Ret<S32Buffer>().Attr<int64_t>("n"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_factor, impl::ldl_factor,
                     any_coo_operands().Ret<S32Buffer>().Attr<int64_t>("n"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_token_solve, impl::ldl_token_solve,
                     ffi::Ffi::Bind().Arg<S32Buffer>().Arg<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>(),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_token_slogdet, impl::ldl_token_slogdet,
                     ffi::Ffi::Bind().Arg<S32Buffer>().Ret<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>(),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(ldl_token_inertia, impl::ldl_token_inertia,
                     ffi::Ffi::Bind().Arg<S32Buffer>().Ret<S32Buffer>(),
                     impl::kPrefix)

}  // namespace morvane::bindings
