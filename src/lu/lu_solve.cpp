#include "lu/lu_solve.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/dense_layout.h"
#include "common/message.h"
#include "lu/thread_context.h"

namespace morvane::lu {

namespace {

void load_rhs(const double* b, int64_t n, int64_t nrhs, std::vector<double>& work) {
  work.resize(static_cast<size_t>(n * nrhs));
  if (nrhs == 1) {
    std::copy(b, b + n, work.begin());
  } else {
    row_to_column_major(b, n, nrhs, work.data());
  }
}

void store_rhs(const std::vector<double>& work, int64_t n, int64_t nrhs, double* x) {
  if (nrhs == 1) {
    std::copy(work.begin(), work.begin() + n, x);
  } else {
    column_to_row_major(work.data(), n, nrhs, x);
  }
}

// Adds log|v| for each of the n values; false at the first one that is zero
// or not finite.
bool add_logs(const double* values, int64_t n, double& sum) {
  for (int64_t i = 0; i < n; ++i) {
    double v = values[i];
    if (v == 0.0 || !std::isfinite(v)) return false;
    sum += std::log(std::fabs(v));
  }
  return true;
}

}  // namespace

Status lu_solve_rhs(const KluPattern& p, klu_numeric* numeric, bool trans,
                    const double* b, int64_t n, int64_t nrhs, double* x) {
  // Nothing to solve; KLU would also refuse the empty scratch's null data.
  if (nrhs == 0) return Status::Ok();
  KluThreadContext& ctx = thread_context();
  load_rhs(b, n, nrhs, ctx.rhs_work);
  ctx.common.status = KLU_OK;
  const int ldim = static_cast<int>(n);
  const int cols = static_cast<int>(nrhs);
  int ok = trans ? klu_tsolve(p.symbolic.get(), numeric, ldim, cols, ctx.rhs_work.data(), &ctx.common)
                 : klu_solve(p.symbolic.get(), numeric, ldim, cols, ctx.rhs_work.data(), &ctx.common);
  if (!ok || ctx.common.status != KLU_OK) {
    return Status::Internal(numbered("morvane(klu): klu_solve failed (status ", ctx.common.status, ")"));
  }
  store_rhs(ctx.rhs_work, n, nrhs, x);
  return Status::Ok();
}

double lu_logabsdet(const klu_numeric* numeric, int64_t n) {
  double sum = 0.0;
  const auto* udiag = static_cast<const double*>(numeric->Udiag);
  if (!add_logs(udiag, n, sum)) return std::numeric_limits<double>::quiet_NaN();
  if (numeric->Rs != nullptr && !add_logs(numeric->Rs, n, sum)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return sum;
}

}  // namespace morvane::lu
