// The numeric part of the selected inverse of a general matrix: the factors
// scattered into the plan's supernodal panels, then overwritten with
// Z = (L U)^-1 at the transposed positions of the (padded) factors, from
// the last supernode to the first. With X = L(I,J) L(J,J)^-1 and
// Y = U(J,J)^-1 U(J,K), from Z L = U^-1 and U Z = L^-1 restricted to J:
//   Z(K,J) = -Z(K,I) X,   Z(J,I) = -Y Z(K,I),
//   Z(J,J) = (L(J,J) U(J,J))^-1 - Z(J,I) X,
// where Z(K,I) lies in later supernodes, already final (lu_selinv_plan.h).
// Complex matrices use plain transposes throughout: B^-1 has no conjugates.
#pragma once

#include <cstddef>
#include <vector>

#include "common/message.h"
#include "common/status.h"
#include "lu/lu_factors.h"
#include "lu/lu_selinv_plan.h"

namespace morvane::lu {

// The panels and the scratch of one supernode's step, kept between calls
// so that the steady state allocates nothing. Complex scalars take two
// doubles.
struct LuSelinvBlocks {
  std::vector<double> panels;
  std::vector<double> gather, lower, upper, diag, work;
  std::vector<int> pivots;

  size_t bytes() const;
};

// Grows (never shrinks) the blocks to what the plan needs.
template <typename T>
void size_blocks(const LuSelinvPlan& plan, LuSelinvBlocks& blocks);

// The factors of `f` (the structure the plan was made for) into the panels.
template <typename T>
void scatter_factors(const LuSelinvPlan& plan, const LuFactors& f, LuSelinvBlocks& blocks);

// Z into the panels; INTERNAL, with `prefix` (that of the engine whose
// factors these are), when a pivot of U is zero.
template <typename T>
Status selinv_sweep(const LuSelinvPlan& plan, LuSelinvBlocks& blocks, Prefix prefix);

// After the sweep: (A^-1)(c, r) for each requested entry (r, c), in the
// order the plan was made for.
template <typename T>
void read_entries(const LuSelinvPlan& plan, const LuSelinvBlocks& blocks, const LuFactors& f,
                  T* out);

}  // namespace morvane::lu
