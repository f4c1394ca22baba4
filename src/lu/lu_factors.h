// A factorization of either LU engine as the selected inverse reads it:
// B = L U in pivot order, where B(i, j) = row_factor[i] * A(row_perm[i],
// col_perm[j]) (the engines' row scaling), block upper triangular with diagonal blocks
// [bounds[b], bounds[b + 1]) (KLU's block triangular form; one block for
// UMFPACK) and L, U block diagonal. Then
//   (A^-1)(col_perm[j], row_perm[i]) = (B^-1)(j, i) * row_factor[i].
//
// L and U arrive in whatever compressed form the engine hands out (KLU: both
// by column; UMFPACK: L by row, U by column), entries of a line in any order;
// their diagonal entries, if stored, are ignored: L's is one and U's is
// read from udiag. Scalars are doubles, complex ones (re, im) pairs.
#pragma once

#include <cstdint>
#include <vector>

namespace morvane::lu {

struct CompressedTriangle {
  std::vector<int32_t> ptr;  // n + 1
  std::vector<int32_t> idx;
  std::vector<double> x;
  bool by_row = false;  // ptr runs over rows, idx holds columns
};

struct LuFactors {
  int64_t n = 0;
  std::vector<int32_t> bounds;
  std::vector<int32_t> row_perm, col_perm;
  std::vector<double> row_factor;  // real, per pivot row
  CompressedTriangle lower, upper;
  std::vector<double> udiag;
};

}  // namespace morvane::lu
