// chol_solve: factorize (or reuse) each value set and solve with it.
#include <vector>

#include "cholesky/solve.h"
#include "cholesky_ext_calls/call_steps.h"
#include "common/message.h"
#include "xla/bindings.h"
#include "xla/entry.h"
#include "xla/solve_buffers.h"

namespace morvane::chol_ext {

namespace {

// T is the matrix's scalar.
template <typename T>
Status solve_all(const CooIndex& index, const MatrixOperand& m, const AnyBuffer& ax,
                 const RhsOperand& r, const AnyBuffer& b, AnyResult x, int64_t mode,
                 OnFailure on_failure) {
  MatrixSolve<T> s(m, ax, r, b, x, on_failure);
  return s.finish(for_each_factorized<T>(
      index, m, s.values(), s.failures(),
      [&](chol::CholPattern&, chol::WorkingFactor& w, int64_t k) {
        std::vector<T> scratch;
        return chol::solve_with_factor(w.L.get(), mode, as_scalars<T>(s.rhs().item(k)),
                                       r.shape.n, s.rhs().cols(), as_scalars<T>(s.result(k)),
                                       scratch);
      },
      s.empty()));
}

Status chol_solve(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer b, AnyResult x,
                  int64_t mode, int64_t on_failure) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  if (!valid_solve_mode(mode)) return kPrefix.invalid("invalid solve mode");
  MORVANE_ASSIGN_OR_RETURN(const OnFailure failing, read_on_failure(kPrefix, on_failure));
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_solve_rhs(kPrefix, m, b, x));
  const CooIndex index = coo_index(ai, aj, r.shape.n);
  return m.type.complex ? solve_all<complex128>(index, m, ax, r, b, x, mode, failing)
                        : solve_all<double>(index, m, ax, r, b, x, mode, failing);
}

}  // namespace
}  // namespace morvane::chol_ext

MORVANE_DEFINE_ENTRY(chol_solve, chol_ext::chol_solve,
                     any_coo_operands()
                         .Arg<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("mode")
                         .Attr<int64_t>("on_failure"),
                     chol::kPrefix)
