// The table of extension handlers: every custom call beyond the module's
// specified ones, one X(name) per handler. The submodule morvane_cpp._ext
// hands them to Python from this list (`handlers()`, a dict name ->
// capsule), and the Python side registers each as "morvane_<name>", so a new
// handler is added here, defined in its engine's ext bindings file, and
// implemented in its engine's ext calls folder.
#pragma once

#include "xla/ffi/api/c_api.h"

namespace morvane::bindings {

#define MORVANE_EXT_CHOLESKY_HANDLERS(X)                                  \
  X(chol_solve) X(chol_logdet) X(chol_factor) X(chol_token_solve)         \
  X(chol_token_logdet) X(chol_chain) X(chol_updown) X(chol_selinv)        \
  X(chol_token_diag_inv)
#define MORVANE_EXT_LU_HANDLERS(X) \
  X(lu_solve) X(lu_slogdet) X(lu_factor) X(lu_token_solve) X(lu_token_slogdet)

#define MORVANE_EXT_LDL_HANDLERS(X)                                        \
  X(ldl_solve) X(ldl_slogdet) X(ldl_inertia) X(ldl_factor) X(ldl_token_solve) \
  X(ldl_token_slogdet) X(ldl_token_inertia)

#define MORVANE_EXT_HANDLERS(X) \
  MORVANE_EXT_CHOLESKY_HANDLERS(X) MORVANE_EXT_LU_HANDLERS(X) MORVANE_EXT_LDL_HANDLERS(X)

#define MORVANE_EXT_HANDLER(name) XLA_FFI_Error* name(XLA_FFI_CallFrame* frame);
MORVANE_EXT_HANDLERS(MORVANE_EXT_HANDLER)
#undef MORVANE_EXT_HANDLER

}  // namespace morvane::bindings
