#include "lu/weak_diagonal.h"

#include <algorithm>
#include <cmath>

namespace morvane::lu {

bool weak_diagonal(const std::vector<int32_t>& col_ptr, const std::vector<int32_t>& row_idx,
                   int64_t n, const double* values, bool complex) {
  const int64_t allowed = static_cast<int64_t>(kWeakShare * static_cast<double>(n));
  int64_t weak = 0;
  for (int64_t j = 0; j < n; ++j) {
    double diagonal = 0.0, largest = 0.0;
    for (int32_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      const double a = complex ? std::hypot(values[2 * k], values[2 * k + 1])
                               : std::fabs(values[k]);
      largest = std::max(largest, a);
      if (row_idx[k] == j) diagonal = a;
    }
    if (diagonal < kWeakRatio * largest && ++weak > allowed) return true;
  }
  return false;
}

}  // namespace morvane::lu
