// The definition of a handler entry of xla/handlers.h, written at the end of
// the .cpp file of its call (at global scope, after the call's namespace):
//
//   MORVANE_DEFINE_ENTRY(name, impl, binding, prefix)
//
// binds the call's operands, results and attributes (`binding`, built from
// the lists of xla/bindings.h) to `impl`, the call's implementation, which
// returns a Status: the entry turns it into the call's outcome.
#pragma once

#include <utility>

#include "common/message.h"
#include "xla/buffers.h"
#include "xla/errors.h"
#include "xla/handlers.h"

namespace morvane {

// No C++ exception may cross into XLA: an exception escaping a handler (an
// allocation failure, say) becomes an INTERNAL error of the call instead,
// its message starting with the call's prefix.
XLA_FFI_Error* error_from_exception(XLA_FFI_CallFrame* frame, Prefix prefix);

}  // namespace morvane

// The handler object is built once, thread-safely, on the first call (a
// build that throws leaves it unset for the next call) and then only used.
#define MORVANE_DEFINE_ENTRY(name, impl, binding, prefix)                        \
  XLA_FFI_Error* morvane::handlers::name(XLA_FFI_CallFrame* frame) {             \
    try {                                                                        \
      static auto* handler = (binding)                                           \
                                 .To([](auto&&... args) {                        \
                                   return ::morvane::to_ffi_error(               \
                                       impl(std::forward<decltype(args)>(args)...)); \
                                 })                                              \
                                 .release();                                     \
      return handler->Call(frame);                                               \
    } catch (...) {                                                              \
      return ::morvane::error_from_exception(frame, prefix);                     \
    }                                                                            \
  }
