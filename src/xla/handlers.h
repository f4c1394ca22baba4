// The one table of XLA FFI handler entries. The module's 21 fixed calls,
// each behind a capsule getter of morvane_cpp, come first; the extension
// calls follow, handed to Python by morvane_cpp._ext.handlers() (a dict
// name -> capsule) and registered by the Python side as "morvane_<name>".
//
// Each entry is defined by MORVANE_DEFINE_ENTRY (xla/entry.h) at the end of
// the .cpp file that implements its call; an entry listed here but defined
// nowhere fails to link, and one defined but not listed fails to compile.
#pragma once

#include "xla/ffi/api/c_api.h"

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

#define MORVANE_EXT_CHOLESKY_HANDLERS(X)                                  \
  X(chol_solve) X(chol_logdet) X(chol_factor) X(chol_token_solve)         \
  X(chol_token_logdet) X(chol_chain) X(chol_updown) X(chol_selinv)        \
  X(chol_token_diag_inv) X(chol_token_selinv) X(chol_token_free)       \
  X(chol_selinv_tangent)
#define MORVANE_EXT_LU_HANDLERS(X)                                        \
  X(lu_solve) X(lu_slogdet) X(lu_factor) X(lu_token_solve)                \
  X(lu_token_slogdet) X(lu_selinv) X(lu_token_selinv) X(lu_token_free)
#define MORVANE_EXT_LDL_HANDLERS(X)                                        \
  X(ldl_solve) X(ldl_slogdet) X(ldl_inertia) X(ldl_factor) X(ldl_token_solve) \
  X(ldl_token_slogdet) X(ldl_token_inertia) X(ldl_token_free)

#define MORVANE_EXT_HANDLERS(X) \
  MORVANE_EXT_CHOLESKY_HANDLERS(X) MORVANE_EXT_LU_HANDLERS(X) MORVANE_EXT_LDL_HANDLERS(X)

namespace morvane::handlers {

#define MORVANE_DECLARE_HANDLER(name) XLA_FFI_Error* name(XLA_FFI_CallFrame* frame);
MORVANE_CHOLESKY_HANDLERS(MORVANE_DECLARE_HANDLER)
MORVANE_LU_HANDLERS(MORVANE_DECLARE_HANDLER)
MORVANE_EXT_HANDLERS(MORVANE_DECLARE_HANDLER)
#undef MORVANE_DECLARE_HANDLER

}  // namespace morvane::handlers
