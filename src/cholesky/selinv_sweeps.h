// The two numeric sweeps of the selected inverse Z = A^-1 on the structure
// of A's Cholesky factor, each writing Z into blocks.z with the factor's own
// layout (Z(i, j) for i >= j where L(i, j) is stored). Both run from the
// last column to the first: every entry a column needs belongs to a later
// column that is already final, because the rows below a column are
// contained in the structure of each of those rows' columns.
//
// T is double for CHOLMOD_REAL factors and std::complex<double> for
// CHOLMOD_COMPLEX ones (Hermitian: conjugate transposes throughout, real
// diagonal). The plan must have been prepared for L and the blocks sized by
// size_selinv_blocks.
#pragma once

#include <cholmod.h>

#include "cholesky/selinv_plan.h"
#include "common/scalar.h"
#include "common/status.h"

namespace morvane::chol {

template <typename T>
T* values_of(std::vector<double>& v) {
  return reinterpret_cast<T*>(v.data());
}

template <typename T>
const T* values_of(const std::vector<double>& v) {
  return reinterpret_cast<const T*>(v.data());
}

// Grows (never shrinks) the blocks to what the plan's factor needs.
template <typename T>
void size_selinv_blocks(const SelinvPlan& plan, SelinvBlocks& blocks);

// Supernodal LL': per supernode, with its columns J and off-diagonal rows R,
//   Y = L(R,J) L(J,J)^-1,  Z(R,J) = -Z(R,R) Y,
//   Z(J,J) = (L(J,J) L(J,J)^H)^-1 - Y^H Z(R,J),
// Z(R,R) gathered from the ancestors' blocks through the plan.
template <typename T>
Status supernodal_sweep(const cholmod_factor* L, const SelinvPlan& plan, SelinvBlocks& blocks);

// Simplicial LL' or LDL' (unpacked and non-monotonic layouts included),
// column by column with the unit-diagonal form u = L(S,j) / L(j,j):
//   Z(S,j) = -Z(S,S) u,  Z(j,j) = 1/d_j - Z(S,j)^H u.
template <typename T>
Status simplicial_sweep(const cholmod_factor* L, const SelinvPlan& plan, SelinvBlocks& blocks);

}  // namespace morvane::chol
