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

// A column is weak when its diagonal is below kWeakRatio times its largest
// entry, that is when some entry times kWeakRatio exceeds the diagonal
// (rounding keeps the order of positive products, so both say the same).
template <bool Complex>
bool weak_columns(const DiagonalPlan& plan, const double* values, DiagonalWork& work) {
  const size_t n = plan.diagonal.size(), stored = plan.column.size();
  work.diagonal.resize(n);
  work.weak.assign(n, 0);
  // Local pointers: the byte stores below could alias any vector's members.
  const int32_t* const diagonal_at = plan.diagonal.data();
  const int32_t* const column = plan.column.data();
  double* const diagonal = work.diagonal.data();
  uint8_t* const weak = work.weak.data();
  for (size_t j = 0; j < n; ++j) {
    const int32_t at = diagonal_at[j];
    diagonal[j] = at >= 0 ? magnitude<Complex>(values, static_cast<size_t>(at)) : 0.0;
  }
  for (size_t k = 0; k < stored; ++k) {
    const auto j = static_cast<size_t>(column[k]);
    weak[j] |= static_cast<uint8_t>(kWeakRatio * magnitude<Complex>(values, k) > diagonal[j]);
  }
  const auto allowed = static_cast<int64_t>(kWeakShare * static_cast<double>(n));
  int64_t count = 0;
  for (size_t j = 0; j < n; ++j) count += weak[j];
  return count > allowed;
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
                   DiagonalWork& work) {
  return complex ? weak_columns<true>(plan, values, work)
                 : weak_columns<false>(plan, values, work);
}

}  // namespace morvane::lu
