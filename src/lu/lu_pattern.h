// One record per distinct sparsity pattern (n, Ai, Aj) of a general square
// matrix: the compressed-column structure handed to KLU, the map from each
// COO entry to its CSC position, the KLU symbolic analysis, and the numeric
// factorizations cached for the pattern. Every entry is kept; no triangle is
// dropped and no diagonal is required. One analysis serves real and complex
// values alike; each cached factorization knows its own scalar.
//
// A pattern with fewer entries than its dimension is singular whatever its
// values, and a 0 x 0 one needs no work: both are kept as records with their
// index arrays only, without any storage of size n.
//
// Records are shared between the pattern cache, held factors and calls in
// flight. The structure never changes after the build, so holders read it
// without a lock; only numeric_cache changes, under mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/coo_structure.h"
#include "common/status.h"
#include "lu/csc_values.h"
#include "lu/klu_owned.h"
#include "lu/weak_diagonal.h"
#include "lu/numeric_entry.h"
#include "umfpack/umf_owned.h"

namespace morvane::lu {

struct LuSelinvState;

struct LuPattern {
  int64_t n = 0;
  std::vector<int32_t> rows;      // Ai as given (the key)
  std::vector<int32_t> cols;      // Aj as given (the key)
  std::vector<int32_t> col_ptr;   // n + 1 entries
  std::vector<int32_t> row_idx;   // max(unique_nnz, 1) entries, never empty
  CscValuePlan values_plan;       // COO values -> CSC order
  DiagonalPlan diagonal_plan;     // columns and diagonals of the CSC order
  int64_t unique_nnz = 0;
  KluSymbolicPtr symbolic;
  // The engine method "auto" uses for this pattern, decided from the KLU
  // analysis when the pattern is built (see engine_choice.h).
  Engine auto_engine = Engine::kKlu;
  // Analyses made on first use under analyses_mutex and read-only
  // afterwards: UMFPACK's (real, complex), and those of the column-ordered
  // variants for values with weak diagonals (weak_diagonal.h): KLU with
  // COLAMD, UMFPACK's unsymmetric strategy (real, complex).
  std::mutex analyses_mutex;
  umf::UmfObject umf_symbolic[2];
  KluSymbolicPtr colamd_symbolic;
  umf::UmfObject umf_unsym_symbolic[2];
  std::mutex mutex;
  std::vector<NumericEntry> numeric_cache;  // oldest first
  // Entries taken out of numeric_cache to be refactored in place and not
  // yet back (under mutex): they still count towards a full cache.
  int64_t refactoring = 0;
  // The selected inverse's plans and working blocks (lu_selinv.h), made on
  // first use: one per computation running on the pattern at once, the idle
  // ones kept here (last given back on top) under selinv_mutex.
  std::mutex selinv_mutex;
  std::vector<std::shared_ptr<LuSelinvState>> selinv_idle;

  LuPattern() = default;
  LuPattern(const LuPattern&) = delete;
  LuPattern& operator=(const LuPattern&) = delete;
  // The analyses go first, then the cached factorizations.
  ~LuPattern() {
    symbolic.reset();
    umf_symbolic[0].reset();
    umf_symbolic[1].reset();
    colamd_symbolic.reset();
    umf_unsym_symbolic[0].reset();
    umf_unsym_symbolic[1].reset();
  }

  int64_t nnz() const { return static_cast<int64_t>(rows.size()); }
  // Fewer entries than columns: some column is empty, so A is singular.
  bool deficient() const { return nnz() < n; }
  // Holds a structure and an analysis (neither deficient nor 0 x 0).
  bool analysed() const { return static_cast<bool>(symbolic); }
  bool matches(const CooIndex& coo) const;
};

using LuPatternRef = std::shared_ptr<LuPattern>;

// The cached pattern, or a newly built and cached one; INVALID_ARGUMENT
// when an index is out of range, n or nnz exceed KLU's int32 indices, or the
// analysis fails. Deficient and 0 x 0 patterns are cached unanalysed. Takes
// the LU pattern lock, after lu_engine_lock().
StatusOr<LuPatternRef> get_lu_pattern(const CooIndex& coo);

// Number of cached patterns, under the LU pattern lock.
size_t lu_pattern_count();

// Empties the pattern cache and the held factors (the token lock nested in
// the pattern lock). Calls in flight keep what they hold.
void clear_lu_caches();

}  // namespace morvane::lu
