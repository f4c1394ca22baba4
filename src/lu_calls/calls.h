// Implementations of the LU custom calls, in binding order of their
// operands, results and attributes.
#pragma once

#include "common/ffi_checks.h"

namespace morvane::lu_calls {

ffi::Error lu_solve_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax, F64Buffer b,
                        F64Result x, int64_t trans);
ffi::Error lu_solve_batched_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                                F64Buffer b, F64Result x, int64_t trans);
ffi::Error lu_factor_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                         S64Result token, int64_t n);
ffi::Error lu_solve_factor_f64(S64Buffer token, F64Buffer b, F64Result x,
                               int64_t trans);
ffi::Error lu_solve_factor_batched_f64(S64Buffer token, F64Buffer b,
                                       F64Result x, int64_t trans);
ffi::Error lu_logdet_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                         F64Result logdet, int64_t n);
ffi::Error lu_logdet_batched_f64(S32Buffer ai, S32Buffer aj, F64Buffer ax,
                                 F64Result logdet, int64_t n);
ffi::Error lu_logdet_factor_f64(S64Buffer token, F64Result logdet);
ffi::Error lu_logdet_factor_batched_f64(S64Buffer token, F64Result logdet);

}  // namespace morvane::lu_calls
