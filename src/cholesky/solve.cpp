#include "cholesky/solve.h"

#include <cstring>

#include "common/dense_layout.h"
#include "common/message.h"

namespace morvane::chol {

Status solve_with_factor(CholPattern& p, cholmod_factor* F, int64_t mode,
                         const double* b, int64_t n, int64_t nrhs, double* x,
                         std::vector<double>& scratch) {
  if (nrhs == 0) return Status::Ok();
  const double* data = b;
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
  rhs.x = const_cast<double*>(data);
  rhs.z = nullptr;
  rhs.xtype = CHOLMOD_REAL;
  rhs.dtype = CHOLMOD_DOUBLE;

  cholmod_common* cc = common();
  int ok = cholmod_solve2(static_cast<int>(mode), F, &rhs, nullptr, p.X.out(),
                          nullptr, p.Y.out(), p.E.out(), cc);
  if (!ok || !p.X || cc->status < 0) {
    return Status::Internal(
        numbered("morvane: cholmod_solve failed (status ", cc->status, ")"));
  }
  const auto* sol = static_cast<const double*>(p.X->x);
  if (nrhs == 1) {
    std::memmove(x, sol, sizeof(double) * static_cast<size_t>(n));
  } else {
    column_to_row_major(sol, n, nrhs, x);
  }
  return Status::Ok();
}

}  // namespace morvane::chol
