// The operand and result type lists that several handlers share, and the
// one-time construction of a handler object behind each entry.
#pragma once

#include "common/ffi_checks.h"

namespace morvane::bindings {

// Ai, Aj, Ax.
inline auto coo_operands() {
  return ffi::Ffi::Bind().Arg<S32Buffer>().Arg<S32Buffer>().Arg<F64Buffer>();
}

// Ai, Aj, Ax, b -> x.
inline auto coo_rhs_to_x() { return coo_operands().Arg<F64Buffer>().Ret<F64Buffer>(); }

// token, b -> x.
inline auto token_rhs_to_x() {
  return ffi::Ffi::Bind().Arg<S64Buffer>().Arg<F64Buffer>().Ret<F64Buffer>();
}

// token -> logdet.
inline auto token_to_logdet() { return ffi::Ffi::Bind().Arg<S64Buffer>().Ret<F64Buffer>(); }

// Ai, Aj, Ax, rhs..., results..., mode_chain, chain_lens, want_logdet, n.
inline auto chain_binding() {
  return coo_operands()
      .RemainingArgs()
      .RemainingRets()
      .Attr<I64Span>("mode_chain")
      .Attr<I64Span>("chain_lens")
      .Attr<int64_t>("want_logdet")
      .Attr<int64_t>("n");
}

}  // namespace morvane::bindings

namespace morvane::bindings {

// No C++ exception may cross into XLA: an exception escaping a handler (an
// allocation failure, say) becomes an INTERNAL error of the call instead.
XLA_FFI_Error* error_from_exception(XLA_FFI_CallFrame* frame, const char* prefix);

}  // namespace morvane::bindings

// Defines entry `name`: the handler object is built once, thread-safely, on
// the first call (a build that throws leaves it unset for the next call) and
// then only used.
#define MORVANE_DEFINE_ENTRY(name, impl, binding, prefix)               \
  XLA_FFI_Error* name(XLA_FFI_CallFrame* frame) {                       \
    try {                                                               \
      static auto* handler = (binding).To(impl).release();              \
      return handler->Call(frame);                                      \
    } catch (...) {                                                     \
      return error_from_exception(frame, prefix);                       \
    }                                                                   \
  }
