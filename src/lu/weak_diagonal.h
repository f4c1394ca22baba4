// Values whose diagonal cannot carry the factorization: KKT and other
// saddle-point matrices (zero or tiny diagonal blocks), given to the LU
// functions.
//
// Both engines order such a matrix for its diagonal (KLU by AMD on A + A^T,
// UMFPACK by its symmetric strategy, which its automatic choice takes for
// any structurally symmetric matrix with a full diagonal) and then pivot
// away from the diagonal, destroying that ordering: on the grid QP of
// bench/kkt_matrices.py (n = 99,717) UMFPACK's factor held 1.06e8 entries
// against 1.2e7 with a column ordering, and took 76 s instead of 1 s. Such
// values go to a column ordering instead: KLU with COLAMD, UMFPACK with its
// unsymmetric strategy (COLAMD) and a partial-pivoting threshold of 0.5
// (0.1 lost 20x in residual on 2-D Stokes, where SciPy's splu pivots with
// threshold 1).
#pragma once

#include <cstdint>
#include <vector>

namespace morvane::lu {

// A column is weak when its diagonal entry is missing or below kWeakRatio
// times its largest entry (it would fail the pivot threshold); the values
// are weak when more than kWeakShare of the columns are.
inline constexpr double kWeakRatio = 0.1;
inline constexpr double kWeakShare = 0.01;

// UMFPACK's partial-pivoting threshold for the unsymmetric strategy.
inline constexpr double kUnsymmetricPivotTol = 0.5;

// `values` in the compressed-column order of (col_ptr, row_idx), doubles or
// (re, im) pairs.
bool weak_diagonal(const std::vector<int32_t>& col_ptr, const std::vector<int32_t>& row_idx,
                   int64_t n, const double* values, bool complex);

}  // namespace morvane::lu
