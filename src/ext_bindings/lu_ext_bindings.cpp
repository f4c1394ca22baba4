#include "bindings/binding_lists.h"
#include "ext_bindings/ext_binding_lists.h"
#include "ext_bindings/ext_handlers.h"
#include "lu_ext_calls/calls.h"

namespace morvane::bindings {

namespace impl = ::morvane::lu_ext;

MORVANE_DEFINE_ENTRY(lu_solve, impl::lu_solve,
                     any_coo_operands().Arg<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().Attr<int64_t>("trans").Attr<int64_t>("method"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(lu_slogdet, impl::lu_slogdet,
                     any_coo_operands().Ret<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().Attr<int64_t>("n").Attr<int64_t>("method"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(lu_factor, impl::lu_factor,
                     any_coo_operands().Ret<S32Buffer>().Attr<int64_t>("n").Attr<int64_t>("method"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(lu_token_solve, impl::lu_token_solve,
                     ffi::Ffi::Bind().Arg<S32Buffer>().Arg<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().Attr<int64_t>("trans"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(lu_token_slogdet, impl::lu_token_slogdet,
                     ffi::Ffi::Bind().Arg<S32Buffer>().Ret<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>(),
                     impl::kPrefix)

MORVANE_DEFINE_ENTRY(lu_selinv, impl::lu_selinv,
                     any_coo_operands().Ret<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().Attr<int64_t>("n").Attr<int64_t>("method"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(lu_token_selinv, impl::lu_token_selinv,
                     ffi::Ffi::Bind().Arg<S32Buffer>().Ret<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().Attr<int64_t>("nnz"),
                     impl::kPrefix)

}  // namespace morvane::bindings
