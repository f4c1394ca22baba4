// Operand lists the extension handlers share.
#pragma once

#include "common/value_buffers.h"

namespace morvane::bindings {

// Ai, Aj (int32) and Ax of any value dtype, rank 1 or 2 (batched).
inline auto any_coo_operands() {
  return ffi::Ffi::Bind().Arg<S32Buffer>().Arg<S32Buffer>().Arg<ffi::AnyBuffer>();
}

}  // namespace morvane::bindings
