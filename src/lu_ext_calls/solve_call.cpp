// lu_solve: factorize (or reuse) each value set and solve with it.
#include <vector>

#include "lu_ext_calls/call_steps.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/solve_buffers.h"

namespace morvane::lu_ext {

namespace {

// T is the matrix's scalar.
template <typename T>
Status solve_all(const CooIndex& index, const MatrixOperand& m, const AnyBuffer& ax,
                 const RhsOperand& r, const AnyBuffer& b, AnyResult x, lu::Trans trans,
                 Method method, OnFailure on_failure) {
  MatrixSolve<T> s(m, ax, r, b, x, on_failure);
  return s.finish(for_each_factorized<T>(
      index, m, s.values(), method, s.failures(),
      [&](const lu::LuPatternRef& p, lu::NumericRef h, int64_t k) {
        return solve_item<T>(*p, *h, trans, s.rhs().item(k), r.shape.n, s.rhs().cols(),
                             s.result(k));
      },
      s.empty()));
}

Status lu_solve(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer b, AnyResult x,
                int64_t trans, int64_t method, int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const lu::Trans system, read_trans(trans));
  MORVANE_ASSIGN_OR_RETURN(const Method engine, read_method(method));
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_solve_rhs(kPrefix, m, b, x));
  const CooIndex index = coo_index(ai, aj, r.shape.n);
  return m.type.complex ? solve_all<complex128>(index, m, ax, r, b, x, system, engine, failing)
                        : solve_all<double>(index, m, ax, r, b, x, system, engine, failing);
}

}  // namespace
}  // namespace morvane::lu_ext

MORVANE_DEFINE_ENTRY(lu_solve, lu_ext::lu_solve,
                     any_coo_operands()
                         .Arg<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("trans")
                         .Attr<int64_t>("method")
                         .Attr<int64_t>("on_failure"),
                     lu_ext::kPrefix)
