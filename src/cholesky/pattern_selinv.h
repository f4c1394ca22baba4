// The selected inverse of a pattern's matrix, read straight from one of its
// numeric factors (a working factor or a held copy): A^-1 at the
// pattern's own COO entries, or A^-1's diagonal. The plan and the working
// blocks stay with the pattern (p.selinv_states, one set per computation
// that ran at once) for the next call. T is the pattern's scalar. Require
// engine_lock().
#pragma once

#include "cholesky/pattern.h"
#include "common/status.h"

namespace morvane::chol {

// Writes p.nnz() entries: (A^-1)(ai_copy[k], aj_copy[k]), zero where that
// position lies outside the factor's structure (a lower entry whose mirror
// is not in A).
template <typename T>
Status inverse_at_entries(CholPattern& p, const cholmod_factor* F, T* zx);

// Writes the p.n diagonal entries of A^-1 (real for Hermitian matrices too).
template <typename T>
Status inverse_diagonal(CholPattern& p, const cholmod_factor* F, double* diag);

}  // namespace morvane::chol
