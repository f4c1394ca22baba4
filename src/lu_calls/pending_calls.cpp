// Placeholder bodies for calls not built yet.
#include "lu_calls/calls.h"

namespace morvane::lu_calls {

namespace {
ffi::Error pending() { return internal_error("morvane(klu): not implemented yet"); }
}  // namespace

ffi::Error lu_solve_f64(S32Buffer, S32Buffer, F64Buffer, F64Buffer, F64Result, int64_t) { return pending(); }
ffi::Error lu_solve_batched_f64(S32Buffer, S32Buffer, F64Buffer, F64Buffer, F64Result, int64_t) { return pending(); }
ffi::Error lu_factor_f64(S32Buffer, S32Buffer, F64Buffer, S64Result, int64_t) { return pending(); }
ffi::Error lu_solve_factor_f64(S64Buffer, F64Buffer, F64Result, int64_t) { return pending(); }
ffi::Error lu_solve_factor_batched_f64(S64Buffer, F64Buffer, F64Result, int64_t) { return pending(); }
ffi::Error lu_logdet_f64(S32Buffer, S32Buffer, F64Buffer, F64Result, int64_t) { return pending(); }
ffi::Error lu_logdet_batched_f64(S32Buffer, S32Buffer, F64Buffer, F64Result, int64_t) { return pending(); }
ffi::Error lu_logdet_factor_f64(S64Buffer, F64Result) { return pending(); }
ffi::Error lu_logdet_factor_batched_f64(S64Buffer, F64Result) { return pending(); }

}  // namespace morvane::lu_calls
