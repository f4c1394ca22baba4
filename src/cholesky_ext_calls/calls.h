// The Cholesky extension calls: every value dtype (float32, float64,
// complex64, complex128; complex matrices are Hermitian, given by their upper
// triangle), one matrix or a batch of value sets per call.
#pragma once

#include "common/value_buffers.h"

namespace morvane::chol_ext {

inline constexpr const char* kPrefix = "morvane: ";

ffi::Error chol_solve(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer b, AnyResult x,
                      int64_t mode);

}  // namespace morvane::chol_ext
