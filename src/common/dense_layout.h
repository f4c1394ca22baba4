// Dense right-hand sides arrive row-major (element (i, r) at i*nrhs + r);
// the solvers work column-major with leading dimension n.
#pragma once

#include <cstdint>

namespace morvane {

template <typename T>
void row_to_column_major(const T* src, int64_t n, int64_t nrhs, T* dst) {
  for (int64_t i = 0; i < n; ++i)
    for (int64_t r = 0; r < nrhs; ++r) dst[i + r * n] = src[i * nrhs + r];
}

template <typename T>
void column_to_row_major(const T* src, int64_t n, int64_t nrhs, T* dst) {
  for (int64_t i = 0; i < n; ++i)
    for (int64_t r = 0; r < nrhs; ++r) dst[i * nrhs + r] = src[i + r * n];
}

}  // namespace morvane
