// The derivative of the selected inverse: for a tangent dA of the matrix,
// dZ = -(A^-1 dA A^-1) on the factor's structure, without any dense
// matrix. With P A P' = U D U' (U unit lower triangular; an LL' factor is
// read as U = L diag(L)^-1, D = diag(L)^2):
//
// 1. the factorization's tangent (dU, dD) on U's structure, left-looking
//    column by column as the factorization itself: with c the column j of
//    A - sum_k U(:,k) d_k U(j,k), d_j = c_j and U(S,j) = c_S / d_j;
// 2. the tangent of the selected inverse's recurrences, from the last
//    column to the first: Z(S,j) = -Z(S,S) u and Z(j,j) = 1/d_j - u'Z(S,j)
//    give dZ(S,j) = -dZ(S,S) u - Z(S,S) du and
//    dZ(j,j) = -dd_j / d_j^2 - u'dZ(S,j) - du'Z(S,j);
//
// each about the cost of a factorization (the Takahashi recurrences keep
// every entry they need inside the factor's structure, and so do their
// tangents). Supernodal factors run supernode by supernode with BLAS-3
// blocks (supernodal_selinv_tangent.cpp), simplicial ones column by column.
// Real factors only. Requires engine_mutex().
#pragma once

#include <cstdint>
#include <vector>

#include <cholmod.h>

#include "cholesky/selinv_plan.h"
#include "common/status.h"

namespace morvane::chol {

// Working arrays, kept with the pattern so that repeated directions
// allocate nothing; four of them are as large as the factor's values.
struct SelinvTangentState {
  std::vector<int64_t> col_offset;        // each column's diagonal entry in L->x
  std::vector<const int32_t*> col_rows;   // its row indices, diagonal first
  std::vector<int32_t> col_count;
  std::vector<double> u, d;     // the unit form of the factor
  std::vector<double> du, dd;   // its tangent (du first holds dA's scatter)
  std::vector<double> dz;       // the selected inverse's tangent
  std::vector<double> work, f;  // a dense column, and one per sweep column
  std::vector<int32_t> head, next, position, marks;
  // Supernodal blocks: a diagonal block's two working squares, two panels
  // (Y and dY) and two gathered Z(R,R)-sized blocks.
  std::vector<double> block, block2, panel, panel2, gathered, gathered2;

  size_t bytes() const;
  void release();
};

// The supernodal path of selected_inverse_tangent: st.du holds dA at the
// factor's positions on entry, the factor's tangent after; st.dz the
// inverse's tangent. z is the selected inverse on the same factor.
void supernodal_selinv_tangent(const cholmod_factor* L, const SelinvPlan& plan, const double* z,
                               SelinvTangentState& st);

// dZ at the nnz requested entries (ai[k], aj[k]) that `selinv.plan` was
// prepared for, given Z in `selinv.blocks.z` (from invert_on_structure on
// the same factor L). dax holds the tangent per COO entry; an entry above
// or on the diagonal (ai <= aj) always counts, one below only when
// `mirrored` (read as its mirror's), entries outside the factor's
// structure never (their Z is not computed: zero).
Status selected_inverse_tangent(const cholmod_factor* L, const SelinvState& selinv,
                                const int32_t* ai, const int32_t* aj, const double* dax,
                                bool mirrored, SelinvTangentState& st, double* dzx);

}  // namespace morvane::chol
