// Turning a COO sparsity pattern into compressed-column form, shared by both
// engines' pattern builds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Both solvers index with int32: a larger dimension or entry count would be
// truncated. False with `message` ("<prefix>matrix dimension N exceeds the
// int32 index range of <library>", or the same for the entry count).
bool fits_int32_index(int64_t n, int64_t nnz, std::string_view prefix,
                      std::string_view library, std::string& message);

// Every index in 0 .. n-1.
bool indices_in_range(const int32_t* ai, const int32_t* aj, int64_t nnz, int64_t n);

struct CscStructure {
  std::vector<int32_t> col_ptr;    // max(n + 1, 1) entries
  std::vector<int32_t> row_idx;    // max(unique_nnz, 1) entries, rows ascending per column
  std::vector<int64_t> entry_pos;  // COO entry -> position, -1 when dropped
  int64_t unique_nnz = 0;
};

// The structure of the kept entries (those with row <= col when
// `upper_only`, else all). Entries at the same position share it, so the
// values of every later factorization are scattered in one pass, in COO
// order, without sorting again.
CscStructure compress_coo(const int32_t* ai, const int32_t* aj, int64_t nnz,
                          int64_t n, bool upper_only);

}  // namespace morvane
