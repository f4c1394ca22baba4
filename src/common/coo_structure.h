// Turning a COO sparsity pattern into compressed-column form, shared by both
// engines' pattern builds.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/message.h"

namespace morvane {

// A sparsity pattern as a call gives it: nnz COO indices of an n x n matrix.
struct CooIndex {
  const int32_t* ai;
  const int32_t* aj;
  int64_t nnz;
  int64_t n;
};

// Indices a pattern can be built from. The solvers index with int32, so a
// larger dimension or entry count would be truncated: INVALID_ARGUMENT
// "<prefix>matrix dimension N exceeds the int32 index range of <library>",
// or the same for the entry count; then every index must lie in 0 .. n-1
// ("<prefix>COO index out of range for matrix dimension N").
Status check_coo_indices(const CooIndex& coo, Prefix prefix, std::string_view library);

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
