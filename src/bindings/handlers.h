// The XLA FFI handler entries, one per custom call. Each binds its operands,
// results and attributes on its first call and decodes every call frame.
#pragma once

#include "xla/ffi/api/c_api.h"

namespace morvane::bindings {

#define MORVANE_HANDLER(name) XLA_FFI_Error* name(XLA_FFI_CallFrame* frame);
#define MORVANE_CHOLESKY_HANDLERS(X)                                      \
  X(solve_f64) X(solve_batched_f64) X(logdet_f64) X(selinv_f64)           \
  X(updown_solve_f64) X(factor_solve_f64) X(factor_solve_batched_f64)     \
  X(factor_f64) X(solve_factor_f64) X(solve_factor_batched_f64)           \
  X(logdet_factor_f64) X(logdet_factor_batched_f64)
#define MORVANE_LU_HANDLERS(X)                                            \
  X(lu_solve_f64) X(lu_solve_batched_f64) X(lu_factor_f64)                \
  X(lu_solve_factor_f64) X(lu_solve_factor_batched_f64) X(lu_logdet_f64)  \
  X(lu_logdet_batched_f64) X(lu_logdet_factor_f64)                        \
  X(lu_logdet_factor_batched_f64)

MORVANE_CHOLESKY_HANDLERS(MORVANE_HANDLER)
MORVANE_LU_HANDLERS(MORVANE_HANDLER)

#undef MORVANE_HANDLER

}  // namespace morvane::bindings
