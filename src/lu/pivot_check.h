// Whether a refactorization's pivots can be trusted without measuring its
// pivot growth. klu_refactor keeps the pivot order of an earlier
// factorization whatever the new values, and KLU's reciprocal pivot growth
// (klu_rgrowth) tells whether that order still suits them, but it reads all
// of A and U: a third of the refactorization's own time on a circuit.
// Growth under a fixed order shows first in the pivots, which cost O(n) to
// read, so the growth is measured only when they move: when some |U_kk|
// (KLU's row-scaled U, where every row of A peaks at 1) falls below a tenth
// of its verified value or below kPivotFloor, or rises above ten times
// max(its verified value, 1). Pivots of 1 x 1 blocks are not bounded: they
// divide nothing, and klu_rgrowth skips them too.
#pragma once

#include <vector>

#include <klu.h>

namespace morvane::lu {

inline constexpr double kPivotDrift = 10.0;
inline constexpr double kPivotFloor = 1e-3;

// The bounds on |U_kk|^2 that a later refactorization of the same pattern
// must meet, from a verified factorization of scalar T: (low, high) per
// pivot, in pivot order.
template <typename T>
void pivot_bounds(const klu_symbolic& s, const klu_numeric& num, std::vector<double>& out);

// Every pivot of `num` within `bounds` (from pivot_bounds of the same
// pattern); false for a NaN pivot.
template <typename T>
bool pivots_within(const klu_numeric& num, const std::vector<double>& bounds);

// Some pivot exactly zero: klu_refactor reports success and leaves
// infinities and NaNs in the solution.
template <typename T>
bool has_zero_pivot(const klu_numeric& num);

}  // namespace morvane::lu
