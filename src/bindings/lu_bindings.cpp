/*
 * Defines the XLA entry points of the LU calls, pairing functions in lu_calls with the shared
 * signatures. Matrix entries start from Ai, Aj, Ax, while the factor variants take an S64 token,
 * the type lu_factor_f64 returns.
 */
#include "bindings/binding_lists.h"
#include "bindings/handlers.h"
#include "lu_calls/calls.h"

namespace morvane::bindings {

// Differs from the Cholesky prefix, so an error message shows which family of calls raised it.
constexpr const char* kPrefix = "morvane(klu): ";
namespace impl = ::morvane::lu_calls;

// The attribute name is part of the call's interface: the caller must pass "trans" here, where the
// Cholesky solves expect "mode".
MORVANE_DEFINE_ENTRY(lu_solve_f64, impl::lu_solve_f64, coo_rhs_to_x().Attr<int64_t>("trans"), kPrefix)
MORVANE_DEFINE_ENTRY(lu_solve_batched_f64, impl::lu_solve_batched_f64,
                     coo_rhs_to_x().Attr<int64_t>("trans"), kPrefix)
MORVANE_DEFINE_ENTRY(lu_factor_f64, impl::lu_factor_f64,
                     coo_operands().Ret<S64Buffer>().Attr<int64_t>("n"), kPrefix)
MORVANE_DEFINE_ENTRY(lu_solve_factor_f64, impl::lu_solve_factor_f64,
                     token_rhs_to_x().Attr<int64_t>("trans"), kPrefix)
MORVANE_DEFINE_ENTRY(lu_solve_factor_batched_f64, impl::lu_solve_factor_batched_f64,
                     token_rhs_to_x().Attr<int64_t>("trans"), kPrefix)
MORVANE_DEFINE_ENTRY(lu_logdet_f64, impl::lu_logdet_f64,
                     coo_operands().Ret<F64Buffer>().Attr<int64_t>("n"), kPrefix)
MORVANE_DEFINE_ENTRY(lu_logdet_batched_f64, impl::lu_logdet_batched_f64,
                     coo_operands().Ret<F64Buffer>().Attr<int64_t>("n"), kPrefix)
MORVANE_DEFINE_ENTRY(lu_logdet_factor_f64, impl::lu_logdet_factor_f64, token_to_logdet(), kPrefix)
MORVANE_DEFINE_ENTRY(lu_logdet_factor_batched_f64, impl::lu_logdet_factor_batched_f64,
                     token_to_logdet(), kPrefix)

}  // namespace morvane::bindings
