// Implementations of the Cholesky custom calls, in binding order of their
// operands, results and attributes.
#pragma once

#include "common/ffi_checks.h"

namespace morvane::chol_calls {

// Every message the Cholesky calls compose starts with this.
inline constexpr const char* kPrefix = "morvane: ";

ffi::Error solve_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Buffer b,
                     F64Result x, int64_t mode);
ffi::Error solve_batched_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                             F64Buffer b, F64Result x, int64_t mode);
ffi::Error logdet_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                      F64Result logdet, int64_t n);
ffi::Error factor_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                      S64Result token, int64_t n);
ffi::Error solve_factor_f64(S64Buffer token, F64Buffer b, F64Result x,
                            int64_t mode);
ffi::Error solve_factor_batched_f64(S64Buffer token, F64Buffer b, F64Result x,
                                    int64_t mode);
ffi::Error logdet_factor_f64(S64Buffer token, F64Result logdet);
ffi::Error logdet_factor_batched_f64(S64Buffer token, F64Result logdet);
ffi::Error factor_solve_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                            ffi::RemainingArgs rhs, ffi::RemainingRets rets,
                            I64Span mode_chain, I64Span chain_lens,
                            int64_t want_logdet, int64_t n);
ffi::Error factor_solve_batched_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                                    ffi::RemainingArgs rhs,
                                    ffi::RemainingRets rets,
                                    I64Span mode_chain, I64Span chain_lens,
                                    int64_t want_logdet, int64_t n);
ffi::Error selinv_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Result zx,
                      int64_t n);
ffi::Error updown_solve_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                            F64Buffer c, F64Buffer b, F64Result x,
                            F64Result logdet, int64_t mode, int64_t downdate);

}  // namespace morvane::chol_calls
