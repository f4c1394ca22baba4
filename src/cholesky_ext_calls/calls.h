// The Cholesky extension calls: every value dtype (float32, float64,
// complex64, complex128; complex matrices are Hermitian, given by their upper
// triangle), one matrix or a batch of value sets per call.
#pragma once

#include "cholesky_ext_calls/call_steps.h"

namespace morvane::chol_ext {

ffi::Error chol_solve(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer b, AnyResult x,
                      int64_t mode);

ffi::Error chol_logdet(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult logdet, int64_t n);
ffi::Error chol_factor(S32Buffer ai, S32Buffer aj, AnyBuffer ax, S32Result token, int64_t n);
ffi::Error chol_token_solve(S32Buffer token, AnyBuffer b, AnyResult x, int64_t mode);
ffi::Error chol_token_logdet(S32Buffer token, AnyResult logdet);
// A^-1 at A's COO entries (in A's dtype), or with diag_only its n diagonal
// entries (real), per value set; also log det A, from the same factorization.
ffi::Error chol_selinv(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyResult zx,
                       AnyResult logdet, int64_t n, int64_t diag_only);
// The diagonal of A^-1 (real) for the factors that tokens name.
ffi::Error chol_token_diag_inv(S32Buffer token, AnyResult diag, int64_t n);
// The tangent of A^-1 at A's COO entries, -(A^-1 dA A^-1), for real A and
// dA of Ax's shape; entries of dA below the diagonal count (as their
// mirrors) only when `mirrored` is 1.
ffi::Error chol_selinv_tangent(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer dax,
                               AnyResult dzx, int64_t n, int64_t mirrored);
ffi::Error chol_chain(S32Buffer ai, S32Buffer aj, AnyBuffer ax, ffi::RemainingArgs rhs,
                      ffi::RemainingRets rets, I64Span mode_chain, I64Span chain_lens,
                      int64_t want_logdet, int64_t n);
ffi::Error chol_updown(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer c, AnyBuffer b,
                       AnyResult x, AnyResult logdet, int64_t mode, int64_t downdate);

}  // namespace morvane::chol_ext
