// chol_solve: factorize (or reuse) each value set and solve with it.
#include <vector>

#include "cholesky/solve.h"
#include "cholesky_ext_calls/call_steps.h"
#include "common/message.h"
#include "xla/bindings.h"
#include "xla/entry.h"

namespace morvane::chol_ext {

namespace {

// T is the matrix's scalar. A complex right-hand side of a real matrix is
// solved as a real one with twice the columns: (n, k) complex numbers are
// (n, 2k) doubles, row-major, and every solve system is real-linear.
template <typename T>
Status solve_all(const CooIndex& index, const MatrixOperand& m, const AnyBuffer& ax,
                 const RhsOperand& r, const AnyBuffer& b, AnyResult& x, int64_t mode) {
  const bool complex = is_complex_v<T> || r.type.complex;
  std::vector<double> ax_wide, b_wide;
  const double* values = widened(ax, ax_wide);
  const double* rhs = widened(b, b_wide, complex);
  const int64_t step = r.item_doubles(complex);
  const int64_t cols = r.shape.nrhs * (complex && !is_complex_v<T> ? 2 : 1);
  ResultDoubles out(x);
  std::vector<T> scratch;
  Status s = for_each_factorized<T>(
      index, m, values,
      [&](chol::CholPattern& p, int64_t k) {
        return chol::solve_with_factor(p, p.L.get(), mode, as_scalars<T>(rhs + k * step),
                                       r.shape.n, cols, as_scalars<T>(out.data() + k * step),
                                       scratch);
      },
      m.nnz == 0 && step == 0);
  out.finish(m.batch * step);
  return s;
}

Status chol_solve(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer b, AnyResult x,
                  int64_t mode) {
  MORVANE_ASSIGN_OR_RETURN(const MatrixOperand m, read_matrix(kPrefix, ai, aj, ax));
  MORVANE_ASSIGN_OR_RETURN(const RhsOperand r, read_rhs(kPrefix, "b", b, m));
  if (!valid_solve_mode(mode)) return kPrefix.invalid("invalid solve mode");
  const bool complex = m.type.complex || r.type.complex;
  MORVANE_RETURN_IF_ERROR(check_value_result(kPrefix, "x", x, complex, m.batch * r.shape.block()));
  const CooIndex index = coo_index(ai, aj, r.shape.n);
  return m.type.complex ? solve_all<complex128>(index, m, ax, r, b, x, mode)
                        : solve_all<double>(index, m, ax, r, b, x, mode);
}

}  // namespace
}  // namespace morvane::chol_ext

MORVANE_DEFINE_ENTRY(chol_solve, chol_ext::chol_solve,
                     any_coo_operands()
                         .Arg<AnyBuffer>()
                         .Ret<AnyBuffer>()
                         .Attr<int64_t>("mode"),
                     chol::kPrefix)
