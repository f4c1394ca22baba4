#include "lu/weak_diagonal.h"

#include <algorithm>
#include <cmath>

namespace morvane::lu {

namespace {

template <bool Complex>
double magnitude(const double* values, size_t k) {
  if constexpr (Complex) return std::hypot(values[2 * k], values[2 * k + 1]);
  return std::fabs(values[k]);
}

template <bool Complex>
bool weak_columns(const DiagonalPlan& plan, const double* values, const double* peak) {
  const size_t n = plan.diagonal.size();
  const auto allowed = static_cast<int64_t>(kWeakShare * static_cast<double>(n));
  int64_t weak = 0;
  for (size_t j = 0; j < n; ++j) {
    const int32_t at = plan.diagonal[j];
    const double diagonal = at >= 0 ? magnitude<Complex>(values, static_cast<size_t>(at)) : 0.0;
    if (diagonal < kWeakRatio * peak[j] && ++weak > allowed) return true;
  }
  return false;
}

}  // namespace

DiagonalPlan plan_diagonal(const std::vector<int32_t>& col_ptr,
                           const std::vector<int32_t>& row_idx, int64_t n) {
  DiagonalPlan plan;
  plan.diagonal.assign(static_cast<size_t>(std::max<int64_t>(n, 0)), -1);
  if (n <= 0) return plan;
  plan.column.resize(static_cast<size_t>(col_ptr[static_cast<size_t>(n)]));
  for (int64_t j = 0; j < n; ++j) {
    for (int32_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      plan.column[static_cast<size_t>(k)] = static_cast<int32_t>(j);
      if (row_idx[static_cast<size_t>(k)] == j) plan.diagonal[static_cast<size_t>(j)] = k;
    }
  }
  return plan;
}

bool weak_diagonal(const DiagonalPlan& plan, const double* values, bool complex,
                   const std::vector<double>& peak) {
  return complex ? weak_columns<true>(plan, values, peak.data())
                 : weak_columns<false>(plan, values, peak.data());
}

}  // namespace morvane::lu
