// What the blocked selected inverse needs to know about a factor's layout,
// computed once per pattern and kept with it: for each supernode, where the
// rows below its diagonal block live in the blocks of its ancestors (the
// gather map), and where each requested entry of the inverse lies in the
// inverse's storage (which mirrors the factor's). Also the working blocks
// the numeric sweep reuses from call to call.
//
// Only the factor's structure enters here, never its values: a plan built
// for one factor serves every refactorization and every copy of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <cholmod.h>

#include "common/status.h"

namespace morvane::chol {

struct SelinvPlan {
  bool built = false;
  // The layout the plan was made for, compared on every use.
  int is_super = 0;
  size_t n = 0;
  size_t values = 0;  // entries of L->x (xsize or nzmax)
  std::vector<int32_t> layout;  // super/pi/px, or p/nz, as they were

  // Supernode J's off-diagonal rows R (positions 0..r-1 in its row list
  // after its own columns) split into runs that fall in the columns of one
  // ancestor each: segments seg_begin[J] .. seg_begin[J+1]-1. Segment g
  // covers R positions [seg_first[g], seg_end[g]) in ancestor seg_super[g];
  // rel[seg_rel[g] + t] is the position in that ancestor's row list of R's
  // row seg_first[g] + t, for every row from seg_first[g] to the end of R.
  std::vector<int32_t> seg_begin;
  std::vector<int32_t> seg_super, seg_first, seg_end;
  std::vector<int64_t> seg_rel;
  std::vector<int32_t> rel;
  size_t max_gather = 0;  // largest r * r
  size_t max_panel = 0;   // largest r * (columns of the supernode), or column length

  // Read-out: offset in L->x of the diagonal entry of each permuted column,
  // and per requested entry 2 * offset (+1 when the stored entry is the
  // conjugate of the wanted one), or -1 when the entry lies outside the
  // factor's structure (then it is zero).
  std::vector<int64_t> diag_offset;
  std::vector<int64_t> entry_code;

  size_t bytes() const;
};

// The inverse on the factor's structure and the scratch blocks of the sweep,
// kept between calls so that the steady state allocates nothing. Complex
// values take two doubles each.
struct SelinvBlocks {
  std::vector<double> z;
  std::vector<double> gather;
  std::vector<double> panel;
  std::vector<int32_t> marks;

  size_t bytes() const;
};

struct SelinvState {
  SelinvPlan plan;
  SelinvBlocks blocks;

  void release();
};

// Makes `plan` describe the numeric factor L (LL' supernodal, or simplicial
// LL'/LDL' with int32 indices) and the nnz requested entries (ai[k], aj[k])
// of the unpermuted matrix, rebuilding only when L's layout differs from the
// one it was built for.
Status prepare_selinv_plan(const cholmod_factor* L, const int32_t* ai, const int32_t* aj,
                           int64_t nnz, SelinvPlan& plan);

}  // namespace morvane::chol
