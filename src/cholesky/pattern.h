// One record per distinct sparsity pattern (n, Ai, Aj): the upper-triangular
// compressed-column matrix handed to CHOLMOD, the map from COO entries to its
// stored values, the symbolic analysis, and everything later steps attach to
// the pattern (numeric factor, solve workspaces, held factors, the
// selected-inverse and update copies, the blocked selected inverse's plan
// and working blocks).
//
// All functions here require engine_mutex() and a started context.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cholesky/cholmod_owned.h"
#include "cholesky/selinv_plan.h"
#include "cholesky/symmetry.h"
#include "common/coo_structure.h"
#include "common/scalar.h"
#include "common/status.h"

namespace morvane::chol {

// A numeric factor held for a factor token.
struct FactorSlot {
  uint64_t values_hash = 0;
  std::vector<double> values;  // the Ax the factor was computed from, as doubles
  FactorPtr factor;            // never modified after the copy
  double logdet = 0.0;
};

struct CholPattern {
  int64_t n = 0;
  int xtype = CHOLMOD_REAL;  // CHOLMOD_COMPLEX for Hermitian matrices
  // Doubles per value: 2 for complex ones, stored as (re, im) pairs.
  int64_t width() const { return xtype == CHOLMOD_COMPLEX ? 2 : 1; }
  std::vector<int32_t> ai_copy;
  std::vector<int32_t> aj_copy;
  std::vector<int64_t> value_map;  // COO entry -> stored value of A, or -1
  SparsePtr A;                     // upper triangle, stype 1
  FactorPtr L;                     // analysis; factorized in place
  std::vector<double> cached_values;  // nnz * width() doubles
  double logdet = 0.0;
  bool numeric_valid = false;
  DensePtr X, Y, E;  // cholmod_solve2 solution and workspaces
  FactorPtr selinv_factor;
  FactorPtr update_factor;
  int64_t numeric_version = 0;
  int64_t selinv_version = -1;
  SelinvState selinv_state;  // the blocked selected inverse's plan and blocks
  SymmetryPlan symmetry;     // entries below the diagonal and their mirrors
  std::vector<FactorSlot> slots;

  int64_t nnz() const { return static_cast<int64_t>(ai_copy.size()); }
  // Fewer entries than columns: some column has no diagonal entry, so no
  // values can make the matrix positive definite. Such a pattern holds no
  // CHOLMOD objects (A and L stay empty).
  bool deficient() const { return nnz() < n; }
  bool matches(const CooIndex& coo, int xtype) const;
};

// The scalar's CHOLMOD xtype: real for double, complex for complex128.
template <typename T>
inline constexpr int xtype_of = is_complex_v<T> ? CHOLMOD_COMPLEX : CHOLMOD_REAL;

// The cached pattern of these indices, or a newly built and cached one.
// Every failure (an index out of range or beyond CHOLMOD's int32, or CHOLMOD
// unable to allocate or analyse) is INVALID_ARGUMENT: these indices cannot
// make a pattern. The pattern stays valid until the caches are cleared. Real
// and complex matrices on the same indices are separate patterns.
StatusOr<CholPattern*> lookup_pattern(const CooIndex& coo, int xtype = CHOLMOD_REAL);

// Frees every CHOLMOD object the pattern owns and empties its slots.
void release_pattern(CholPattern& p);

// Number of cached patterns.
size_t cached_pattern_count();

// Releases and retires every cached pattern. Retired records stay allocated
// (their addresses name patterns in factor tokens and must never be reused)
// but keep none of their per-entry arrays.
void clear_patterns();

// Applies f to every cached pattern.
void for_each_pattern(const std::function<void(CholPattern&)>& f);

}  // namespace morvane::chol
