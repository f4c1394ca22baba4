// The selected inverse read straight from a numeric factor as CHOLMOD left
// it (supernodal LL', or simplicial LL'/LDL' in any packing), with no copy
// or conversion of the factor: Z = A^-1 on the factor's structure, then the
// entries a caller asked for. Free of any pattern cache: the state is the
// caller's to keep.
//
// T is double for real factors and std::complex<double> for complex
// (Hermitian) ones; a mismatch with L->xtype is an error.
#pragma once

#include <cstdint>

#include <cholmod.h>

#include "cholesky/selinv_plan.h"
#include "common/status.h"

namespace morvane::chol {

// Computes Z for the factor L of P A P' into st.blocks. The nnz entries
// (ai[k], aj[k]) of A name what read_selected_entries returns; they must be
// the same at every call with the same state.
template <typename T>
Status invert_on_structure(const cholmod_factor* L, const int32_t* ai, const int32_t* aj,
                           int64_t nnz, SelinvState& st);

// After invert_on_structure: A^-1 at the requested entries, in their order.
template <typename T>
void read_selected_entries(const SelinvState& st, T* out);

// After invert_on_structure: the n diagonal entries of A^-1 in A's order
// (real also for a Hermitian matrix).
template <typename T>
void read_inverse_diagonal(const SelinvState& st, const cholmod_factor* L, double* out);

}  // namespace morvane::chol
