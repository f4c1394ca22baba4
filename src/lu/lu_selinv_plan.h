// What the selected inverse of a general matrix needs to know about the
// structure of its LU factors (lu_factors.h), computed once per factor
// structure and kept with the pattern.
//
// Z = B^-1 is computed at the transposed positions of L + U: Z(j, i) for
// every stored L(i, j) or U(i, j). Those positions close under the
// recurrences (an entry of Z asks only for entries of the same set) because
// the factors' structure closes under fill: L(i, j) and U(j, k) stored make
// (i, k) stored. UMFPACK drops entries that cancel to exactly zero, which
// breaks that, and the factors need not hold every entry of A; so the plan
// makes its own structure: supernodes (runs of pivots whose L columns and
// U rows nest), each with the rows I below it and the columns K right of
// it, padded until every supernode's I x K is covered again (pushed, in
// pivot order, into the supernodes that own each row of I and each column
// of K).
//
// Supernode J (pivots first[J] .. first[J+1]-1, k of them; r rows in I, c
// columns in K) keeps two dense column-major panels in one array of scalars:
//   lower panel at lower_off[J], (k + r) x k: [L(J,J); L(I,J)] as factored,
//       then Z(J, J u I)^T;
//   upper panel at upper_off[J], (k + c) x k: [U(J,J)^T; U(J,K)^T], then
//       Z(J u K, J).
// The sweep overwrites a supernode's factor with its part of Z, from the
// last supernode to the first, gathering Z(K, I) from later ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/message.h"
#include "common/status.h"
#include "lu/lu_factors.h"

namespace morvane::lu {

// A run of I (or K) whose entries a later supernode `owner` holds, and where:
// `rel[rel_at + m]` is the position, in the owner's list, of the run's
// partner index number `partner_first + m` (a column of K for a run of I,
// a row of I for a run of K) up to the end of that list.
struct GatherSegment {
  int32_t owner;
  int32_t begin, end;     // the run, as positions in I (or K)
  int32_t partner_first;  // first partner the run's first entry needs
  int64_t rel_at;
};

struct LuSelinvPlan {
  bool built = false;

  // The factor structure the plan was made for, compared at every use.
  int64_t n = 0;
  std::vector<int32_t> bounds, row_perm, col_perm;
  std::vector<int32_t> lower_ptr, lower_idx, upper_ptr, upper_idx;
  bool lower_by_row = false;

  std::vector<int32_t> first;  // nsuper + 1 pivot boundaries
  std::vector<int64_t> below_ptr, right_ptr;
  std::vector<int32_t> below, right;  // I and K of each supernode, ascending
  std::vector<int64_t> lower_off, upper_off;
  int64_t scalars = 0;  // length of the panels' array

  // Where each stored factor entry goes in the panels: L(i, j) at
  // column_base[j] + lower_pos[p], U(i, j) at row_base[i] + upper_pos[p]
  // (column i - first of its supernode's upper panel), for the entry's
  // place p in the engine's arrays; -1 for a diagonal entry (L's is one,
  // U's comes from udiag).
  std::vector<int64_t> column_base, row_base;
  std::vector<int32_t> lower_pos, upper_pos;

  // Z(K, I) of supernode J: entries with K >= I from the owners of I's rows
  // (their upper panels), entries with K < I from the owners of K's columns
  // (their lower panels).
  std::vector<int64_t> by_row_begin, by_col_begin;  // nsuper + 1 each
  std::vector<GatherSegment> by_row, by_col;
  std::vector<int32_t> rel;

  size_t max_gather = 0;  // largest c * r
  size_t max_lower = 0;   // largest r * k
  size_t max_upper = 0;   // largest c * k
  size_t max_diag = 0;    // largest k * k

  // Per requested entry (r, c) of A: where Z(j, i) lies in the panels for
  // i, j the pivot positions of r, c (-1: an entry outside the diagonal
  // blocks, whose inverse entry is zero), and the row factor it takes.
  std::vector<int64_t> entry_at;
  std::vector<int32_t> entry_pivot;

  size_t bytes() const;
};

// Whether `plan` was made for this structure and these nnz entries.
bool plan_fits(const LuSelinvPlan& plan, const LuFactors& f, int64_t nnz);

// Makes `plan` for the structure of `f` and the requested entries
// (ai[e], aj[e]) of A. INTERNAL, with `prefix` (that of the engine whose
// factors these are), when the factors are not triangular or an index is
// out of range.
Status build_selinv_plan(const LuFactors& f, const int32_t* ai, const int32_t* aj,
                         int64_t nnz, Prefix prefix, LuSelinvPlan& plan);

}  // namespace morvane::lu
