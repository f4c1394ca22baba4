// The LDL^T extension calls, through MUMPS: every value dtype (float32,
// float64, complex64, complex128; complex values as a complex symmetric
// matrix, A = A^T), one matrix or a batch of value sets per call (Ax of
// shape (nnz) or (batch, nnz)), the matrix by its upper triangle (entries
// with row > col are ignored), factor tokens as int32[4] ((batch, 4) for a
// batch), inertia as int32 (positive, negative, zero) counts. Argument
// checks report as "morvane(ldl): ", engine failures as "morvane(mumps): ".
#pragma once

#include "common/value_buffers.h"

namespace morvane::mumps_ext {

inline constexpr const char* kPrefix = "morvane(ldl): ";

using S32Result = ffi::Result<S32Buffer>;

ffi::Error ldl_solve(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer b, AnyResult x);
ffi::Error ldl_slogdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult sign,
                       AnyResult logabsdet, int64_t n);
ffi::Error ldl_inertia(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result counts, int64_t n);
ffi::Error ldl_factor(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result token, int64_t n);
ffi::Error ldl_token_solve(S32Buffer token, AnyBuffer b, AnyResult x);
ffi::Error ldl_token_slogdet(S32Buffer token, AnyResult sign, AnyResult logabsdet);
ffi::Error ldl_token_inertia(S32Buffer token, S32Result counts);

}  // namespace morvane::mumps_ext
