// The check that a matrix given to the Cholesky extension calls is what
// CHOLMOD will read (common/symmetry_check.h): CHOLMOD reads the upper
// triangle (row <= col) of a symmetric (Hermitian) matrix, so its entries
// below the diagonal must mirror those above (a_ij = conj(a_ji) for complex
// values). The plan lives in the pattern. Requires the engine lock
// (shared).
#pragma once

#include "common/scalar.h"
#include "common/status.h"
#include "common/symmetry_check.h"

namespace morvane::chol {

struct CholPattern;

using morvane::kSymmetryRtolDouble;
using morvane::kSymmetryRtolSingle;
using morvane::MirrorPair;
using morvane::SymmetryPlan;

// The pattern's plan, built on first use.
const SymmetryPlan& symmetry_plan(const CholPattern& p);

// common/symmetry_check.h's check_symmetric as the Cholesky functions read
// the matrix (Hermitian when complex).
template <typename T>
Status check_symmetric(const CholPattern& p, const T* ax, double rtol);

// OK unless entry k of A's COO list lies below the diagonal with no mirror
// stored: A^-1 there is not on the filled pattern of the factor.
Status check_entries_answerable(const CholPattern& p);

}  // namespace morvane::chol
