/*
 * Defines the XLA entry points of the Cholesky calls by pairing each function in chol_calls with
 * the operands, results and attributes it expects. A call frame is decoded against that signature
 * and handed to the function. Entries take either the matrix as Ai, Aj, Ax or an S64 token, the
 * type factor_f64 returns.
 */
#include "bindings/binding_lists.h"
#include "bindings/handlers.h"
#include "cholesky_calls/calls.h"

namespace morvane::bindings {

// Passed on when an entry turns an exception into an error. A constexpr at namespace scope has
// internal linkage, so another source file can define its own kPrefix.
constexpr const char* kPrefix = "morvane: ";
namespace impl = ::morvane::chol_calls;

// Bound arguments reach the function in binding order, so a changed signature needs the same
// change in the function's parameters. Attributes are looked up by name in the call frame.
MORVANE_DEFINE_ENTRY(solve_f64, impl::solve_f64, coo_rhs_to_x().Attr<int64_t>("mode"), kPrefix)
MORVANE_DEFINE_ENTRY(solve_batched_f64, impl::solve_batched_f64,
                     coo_rhs_to_x().Attr<int64_t>("mode"), kPrefix)
MORVANE_DEFINE_ENTRY(logdet_f64, impl::logdet_f64,
                     coo_operands().Ret<F64Buffer>().Attr<int64_t>("n"), kPrefix)
MORVANE_DEFINE_ENTRY(selinv_f64, impl::selinv_f64,
                     coo_operands().Ret<F64Buffer>().Attr<int64_t>("n"), kPrefix)
MORVANE_DEFINE_ENTRY(updown_solve_f64, impl::updown_solve_f64,
                     coo_operands()
                         .Arg<F64Buffer>()
                         .Arg<F64Buffer>()
                         .Ret<F64Buffer>()
                         .Ret<F64Buffer>()
                         .Attr<int64_t>("mode")
                         .Attr<int64_t>("downdate"), kPrefix)
MORVANE_DEFINE_ENTRY(factor_solve_f64, impl::factor_solve_f64, chain_binding(), kPrefix)
MORVANE_DEFINE_ENTRY(factor_solve_batched_f64, impl::factor_solve_batched_f64,
                     chain_binding(), kPrefix)
MORVANE_DEFINE_ENTRY(factor_f64, impl::factor_f64,
                     coo_operands().Ret<S64Buffer>().Attr<int64_t>("n"), kPrefix)
MORVANE_DEFINE_ENTRY(solve_factor_f64, impl::solve_factor_f64,
                     token_rhs_to_x().Attr<int64_t>("mode"), kPrefix)
MORVANE_DEFINE_ENTRY(solve_factor_batched_f64, impl::solve_factor_batched_f64,
                     token_rhs_to_x().Attr<int64_t>("mode"), kPrefix)
MORVANE_DEFINE_ENTRY(logdet_factor_f64, impl::logdet_factor_f64, token_to_logdet(), kPrefix)
MORVANE_DEFINE_ENTRY(logdet_factor_batched_f64, impl::logdet_factor_batched_f64,
                     token_to_logdet(), kPrefix)

}  // namespace morvane::bindings
