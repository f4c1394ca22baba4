#include "bindings/binding_lists.h"
#include "cholesky_ext_calls/calls.h"
#include "ext_bindings/ext_binding_lists.h"
#include "ext_bindings/ext_handlers.h"

namespace morvane::bindings {

namespace impl = ::morvane::chol_ext;

MORVANE_DEFINE_ENTRY(chol_solve, impl::chol_solve,
                     any_coo_operands().Arg<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().Attr<int64_t>("mode"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(chol_logdet, impl::chol_logdet,
                     any_coo_operands().Ret<ffi::AnyBuffer>().Attr<int64_t>("n"), impl::kPrefix)
MORVANE_DEFINE_ENTRY(chol_factor, impl::chol_factor,
                     any_coo_operands().Ret<S32Buffer>().Attr<int64_t>("n"), impl::kPrefix)
MORVANE_DEFINE_ENTRY(chol_token_solve, impl::chol_token_solve,
                     ffi::Ffi::Bind()
                         .Arg<S32Buffer>()
                         .Arg<ffi::AnyBuffer>()
                         .Ret<ffi::AnyBuffer>()
                         .Attr<int64_t>("mode"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(chol_token_logdet, impl::chol_token_logdet,
                     ffi::Ffi::Bind().Arg<S32Buffer>().Ret<ffi::AnyBuffer>(), impl::kPrefix)

MORVANE_DEFINE_ENTRY(chol_selinv, impl::chol_selinv,
                     any_coo_operands()
                         .Ret<ffi::AnyBuffer>()
                         .Ret<ffi::AnyBuffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("diag_only"),
                     impl::kPrefix)
MORVANE_DEFINE_ENTRY(chol_token_diag_inv, impl::chol_token_diag_inv,
                     ffi::Ffi::Bind().Arg<S32Buffer>().Ret<ffi::AnyBuffer>().Attr<int64_t>("n"),
                     impl::kPrefix)

MORVANE_DEFINE_ENTRY(chol_selinv_tangent, impl::chol_selinv_tangent,
                     any_coo_operands()
                         .Arg<ffi::AnyBuffer>()
                         .Ret<ffi::AnyBuffer>()
                         .Attr<int64_t>("n")
                         .Attr<int64_t>("mirrored"),
                     impl::kPrefix)

MORVANE_DEFINE_ENTRY(chol_chain, impl::chol_chain,
                     any_coo_operands()
                         .RemainingArgs()
                         .RemainingRets()
                         .Attr<I64Span>("mode_chain")
                         .Attr<I64Span>("chain_lens")
                         .Attr<int64_t>("want_logdet")
                         .Attr<int64_t>("n"),
                     impl::kPrefix)

MORVANE_DEFINE_ENTRY(chol_updown, impl::chol_updown,
                     any_coo_operands()
                         .Arg<ffi::AnyBuffer>()
                         .Arg<ffi::AnyBuffer>()
                         .Ret<ffi::AnyBuffer>()
                         .Ret<ffi::AnyBuffer>()
                         .Attr<int64_t>("mode")
                         .Attr<int64_t>("downdate"),
                     impl::kPrefix)

}  // namespace morvane::bindings
