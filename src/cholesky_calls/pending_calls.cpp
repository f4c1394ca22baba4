// Placeholder bodies for calls not built yet.
#include "cholesky_calls/calls.h"

namespace morvane::chol_calls {

namespace {
ffi::Error pending() { return internal_error("morvane: not implemented yet"); }
}  // namespace

ffi::Error factor_solve_f64(S32Buffer, S32Buffer, F64Buffer, ffi::RemainingArgs,
                            ffi::RemainingRets, I64Span, I64Span, int64_t, int64_t) {
  return pending();
}
ffi::Error factor_solve_batched_f64(S32Buffer, S32Buffer, F64Buffer, ffi::RemainingArgs,
                                    ffi::RemainingRets, I64Span, I64Span, int64_t,
                                    int64_t) {
  return pending();
}
ffi::Error selinv_f64(S32Buffer, S32Buffer, F64Buffer, F64Result, int64_t) {
  return pending();
}
ffi::Error updown_solve_f64(S32Buffer, S32Buffer, F64Buffer, F64Buffer, F64Buffer,
                            F64Result, F64Result, int64_t, int64_t) {
  return pending();
}

}  // namespace morvane::chol_calls
