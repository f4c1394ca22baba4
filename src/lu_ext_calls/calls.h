// The LU extension calls: every value dtype (float32, float64, complex64,
// complex128), one matrix or a batch of value sets per call (Ax of shape
// (nnz) or (batch, nnz)), and factor tokens as int32[4] ((batch, 4) for a
// batch). `trans` is 0 (A), 1 (A^T) or 2 (A^H); `method` is 0 (the pattern's
// automatic choice), 1 (KLU) or 2 (UMFPACK). Argument checks report as
// "morvane(lu): ", engine failures name their engine.
#pragma once

#include "common/value_buffers.h"

namespace morvane::lu_ext {

inline constexpr const char* kPrefix = "morvane(lu): ";

using S32Result = ffi::Result<S32Buffer>;

ffi::Error lu_solve(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer b, AnyResult x,
                    int64_t trans, int64_t method);
ffi::Error lu_slogdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult sign,
                      AnyResult logabsdet, int64_t n, int64_t method);
ffi::Error lu_factor(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result token, int64_t n,
                     int64_t method);
ffi::Error lu_token_solve(S32Buffer token, AnyBuffer b, AnyResult x, int64_t trans);
ffi::Error lu_token_slogdet(S32Buffer token, AnyResult sign, AnyResult logabsdet);
// Z at A's entries (z[e] = (A^-1)(Aj[e], Ai[e]), A's dtype kind), sign and
// log |det A| from one factorization per value set.
ffi::Error lu_selinv(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult z, AnyResult sign,
                     AnyResult logabsdet, int64_t n, int64_t method);
// The same from held factors; z holds nnz entries per token, nnz the
// entries of each token's matrix.
ffi::Error lu_token_selinv(S32Buffer token, AnyResult z, AnyResult sign, AnyResult logabsdet,
                           int64_t nnz);

}  // namespace morvane::lu_ext
