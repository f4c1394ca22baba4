// ldl_solve: factorize (or reuse) each value set and solve with it.
#include <mutex>
#include <vector>

#include "common/batch.h"
#include "mumps/mumps_engine.h"
#include "mumps_ext_calls/call_steps.h"
#include "mumps_ext_calls/calls.h"

namespace morvane::mumps_ext {

namespace {

// T is the matrix's scalar.
template <typename T>
ffi::Error solve_all(const S32Buffer& ai, const S32Buffer& aj, const MatrixOperand& m,
                     const AnyBuffer& ax, const RhsOperand& r, const AnyBuffer& b,
                     AnyResult& x) {
  // Either side being complex makes the whole solve complex, so a real b is widened to pairs for a
  // complex matrix.
  const bool complex = is_complex_v<T> || r.type.complex;
  std::vector<double> ax_wide, b_wide;
  const T* values = as_scalars<T>(widened(ax, ax_wide));
  const double* rhs = widened(b, b_wide, complex);
  const int64_t step = r.item_doubles(complex);
  // A real factor takes a complex b as twice the real columns: row-major pairs already put real
  // and imaginary parts in neighbouring columns, so nrhs = 3 gives cols = 6. For a complex T one
  // column is one scalar, and nrhs stands.
  const int64_t cols = r.shape.nrhs * (complex && !is_complex_v<T> ? 2 : 1);
  ResultDoubles out(x);
  Status s;
  {
    // Held from the pattern lookup through the last solve; widening the inputs and finishing the
    // results stay outside it.
    std::lock_guard<std::mutex> lock(mumps::engine_mutex());
    mumps::PatternRef p;
    s = find_pattern(ai, aj, m.nnz, r.shape.n, p);
    if (s.ok()) {
      // With nnz and step both 0, every item would read the same empty data, so the batch need not
      // be repeated.
      s = for_each_item(items_to_run(m.batch, m.nnz == 0 && step == 0), [&](int64_t k) {
        mumps::FactorRef f;
        Status item = mumps::get_factorization(*p, values + k * m.nnz, f);
        // Leaves before the solve, which dereferences f.
        if (!item.ok()) return item;
        return solve_item<T>(*f, rhs + k * step, r.shape.n, cols, out.data() + k * step);
      });
    }
  }
  out.finish(m.batch * step);
  return to_ffi_error(std::move(s));
}

}  // namespace

ffi::Error ldl_solve(S32Buffer ai, S32Buffer aj, AnyBuffer ax, AnyBuffer b, AnyResult x) {
  MatrixOperand m;
  if (auto err = read_matrix(kPrefix, ai, aj, ax, m)) return std::move(*err);
  RhsOperand r;
  if (auto err = read_rhs(kPrefix, "b", b, m, r)) return std::move(*err);
  const bool complex = m.type.complex || r.type.complex;
  if (auto err = check_result_kind(kPrefix, "x", x->element_type(), complex)) return std::move(*err);
  if (auto err = check_result(kPrefix, "x", x, m.batch * r.shape.block())) return std::move(*err);
  return m.type.complex ? solve_all<complex128>(ai, aj, m, ax, r, b, x)
                        : solve_all<double>(ai, aj, m, ax, r, b, x);
}

}  // namespace morvane::mumps_ext
