// One record per distinct sparsity pattern (n, Ai, Aj) of a symmetric
// matrix given by its upper triangle (entries with row > col are ignored,
// as for Cholesky): the unique upper entries in compressed-column order as
// MUMPS's 1-based (IRN, JCN), the map from COO entries to them, the pivot
// order of the pattern's first analysis (with which every instance of the
// pattern is analysed, so that only the first pays for an ordering and all
// give the same values the same bits), and the numeric
// factorizations cached for the pattern (newest last).
//
// Everything here, records and cache alike, is read and changed under the
// MUMPS engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/coo_structure.h"
#include "common/status.h"
#include "common/symmetry_check.h"
#include "lu/csc_values.h"
#include "mumps/mumps_factorization.h"

namespace morvane::mumps {

struct CachedFactor {
  bool complex = false;
  // The values factored: duplicates summed, in the order of irn/jcn, as
  // doubles ((re, im) pairs when complex).
  std::vector<double> values;
  FactorRef factor;
};

struct Pattern {
  int64_t n = 0;
  std::vector<int32_t> rows;  // Ai as given (the key)
  std::vector<int32_t> cols;  // Aj as given (the key)
  std::vector<int32_t> irn;   // 1-based rows of the unique upper entries
  std::vector<int32_t> jcn;   // 1-based columns
  lu::CscValuePlan values_plan;
  std::vector<int32_t> perm;  // pivot order of the first analysis; empty before
  std::vector<CachedFactor> cache;
  // Entries below the diagonal and their mirrors, built on first use.
  mutable SymmetryPlan symmetry;

  int64_t nnz() const { return static_cast<int64_t>(rows.size()); }
  // Some variable has no entry in its row or column (each upper entry
  // touches at most two), so A is singular whatever its values. Such a
  // pattern keeps its index arrays only: nothing of size n is allocated.
  bool deficient = false;
  bool matches(const CooIndex& coo) const;
};

using PatternRef = std::shared_ptr<Pattern>;

// The cached pattern, or a newly built and cached one; INVALID_ARGUMENT
// when n is negative, n or nnz exceed MUMPS's int32 indices, or an index is
// out of range. Caller holds engine_mutex().
StatusOr<PatternRef> get_pattern(const CooIndex& coo);

// OK when the values (T the scalar) make the symmetric matrix MUMPS will
// read from the upper triangle (common/symmetry_check.h; complex values a
// complex symmetric matrix, A = A^T without conjugation), else
// INVALID_ARGUMENT naming the entry that disagrees with its mirror, or
// "matrix values are not finite". Caller holds engine_mutex().
template <typename T>
Status check_symmetric(const Pattern& p, const T* ax, double rtol);

size_t cached_pattern_count();
void clear_patterns();

}  // namespace morvane::mumps
