// Entries of A^-1 at the matrix's own COO positions, computed on the pattern
// of the factor (Takahashi recurrences) so the cost follows the factor's
// fill rather than n^2. Both functions require engine_lock() held exclusively.
#pragma once

#include <cstdint>

#include "cholesky/pattern.h"
#include "common/status.h"

namespace morvane::chol {

// Makes p.selinv_factor a simplicial LDL' copy of p.work().L, copying and
// converting only when p.work().L was refactorized since the last copy.
Status ensure_selinv_factor(CholPattern& p);

// Requires a successful factorize for the caller's values. Writes the
// nnz entries of A^-1 at (ai_copy[k], aj_copy[k]) into zx; nothing is
// written on failure.
Status selected_inverse(CholPattern& p, int64_t nnz, double* zx);

}  // namespace morvane::chol
