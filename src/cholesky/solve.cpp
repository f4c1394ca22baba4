#include "cholesky/solve.h"

#include <cstring>

#include "cholesky/context.h"
#include "cholesky/prefix.h"
#include "common/dense_layout.h"
#include "common/message.h"

namespace morvane::chol {

template <typename T>
Status solve_with_factor(cholmod_factor* F, int64_t mode,
                         const T* b, int64_t n, int64_t nrhs, T* x,
                         std::vector<T>& scratch) {
  // An empty system has nothing to solve; CHOLMOD would refuse its null data.
  if (nrhs == 0 || (n == 0 && F->n == 0)) return Status::Ok();
  const T* data = b;
  if (nrhs > 1) {
    scratch.resize(static_cast<size_t>(n * nrhs));
    row_to_column_major(b, n, nrhs, scratch.data());
    data = scratch.data();
  }
  cholmod_dense rhs{};
  rhs.nrow = static_cast<size_t>(n);
  rhs.ncol = static_cast<size_t>(nrhs);
  rhs.nzmax = static_cast<size_t>(n * nrhs);
  rhs.d = static_cast<size_t>(n);
  rhs.x = const_cast<T*>(data);
  rhs.z = nullptr;
  rhs.xtype = is_complex_v<T> ? CHOLMOD_COMPLEX : CHOLMOD_REAL;
  rhs.dtype = CHOLMOD_DOUBLE;

  cholmod_common* cc = common();
  SolveWorkspace& w = solve_workspace();
  int ok = cholmod_solve2(static_cast<int>(mode), F, &rhs, nullptr, &w.X, nullptr, &w.Y, &w.E,
                          cc);
  if (!ok || !w.X || cc->status < 0) {
    return Status::Internal(
        numbered(kPrefix("cholmod_solve failed (status "), cc->status, ")"));
  }
  const auto* sol = static_cast<const T*>(w.X->x);
  if (nrhs == 1) {
    std::memmove(x, sol, sizeof(T) * static_cast<size_t>(n));
  } else {
    column_to_row_major(sol, n, nrhs, x);
  }
  return Status::Ok();
}

template Status solve_with_factor(cholmod_factor*, int64_t, const double*,
                                  int64_t, int64_t, double*, std::vector<double>&);
template Status solve_with_factor(cholmod_factor*, int64_t, const complex128*,
                                  int64_t, int64_t, complex128*, std::vector<complex128>&);

}  // namespace morvane::chol
