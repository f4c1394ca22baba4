// The check that a matrix given to the extension calls is what CHOLMOD will
// read. CHOLMOD reads the upper triangle (row <= col) of a symmetric
// (Hermitian) matrix, so entries below the diagonal carry nothing it uses:
// a full symmetric matrix is fine, but an unsymmetric one, or one given by
// its lower triangle, would silently be another matrix. The check compares
// every entry below the diagonal with its mirror above it, after summing
// duplicates: (i, j) and (j, i) must agree (a_ij = conj(a_ji) for complex
// values) to within a relative tolerance, and an entry below the diagonal
// whose mirror is not stored must be zero (to within the same tolerance).
//
// The pairs are a property of the pattern, found once per pattern (the
// plan); each call then sums its values into the plan's positions and
// compares the pairs, O(nnz). A pattern without entries below the diagonal
// needs no check. Requires the engine lock (shared): concurrent calls on one
// pattern build its plan once, under the plan's own lock, and sum into
// scratch of their own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/scalar.h"
#include "common/status.h"

namespace morvane::chol {

struct CholPattern;

// Entries (i, j) and (j, i) agree when
//   |a_ij - conj(a_ji)| <= rtol * max(|a_ij|, |a_ji|, sqrt(|a_ii| |a_jj|)),
// rtol the square root of the values' machine epsilon: the scale of the
// diagonal keeps an entry that rounding left near zero from counting as an
// asymmetry.
inline constexpr double kSymmetryRtolDouble = 1.5e-8;  // float64, complex128
inline constexpr double kSymmetryRtolSingle = 3.5e-4;  // float32, complex64

// One entry below the diagonal, as distinct positions of the plan.
struct MirrorPair {
  int64_t lower;   // position of (i, j), i > j
  int64_t mirror;  // position of (j, i), or -1 when not stored
  int64_t diag_i;  // positions of (i, i) and (j, j), or -1
  int64_t diag_j;
  int32_t i, j;
};

struct SymmetryPlan {
  std::atomic<bool> built{false};
  std::mutex build_mutex;
  // Every off-diagonal entry lies below the diagonal (a lower triangle).
  bool lower_only = false;
  std::vector<int64_t> position;  // COO entry -> its distinct position
  int64_t positions = 0;
  std::vector<MirrorPair> pairs;  // in (row, col) order

  bool needed() const { return !pairs.empty(); }
  // Requires the engine lock held exclusively.
  void release();
};

// The pattern's plan, built on first use.
const SymmetryPlan& symmetry_plan(const CholPattern& p);

// OK when the values make a symmetric (Hermitian) matrix; INVALID_ARGUMENT
// naming the first entry that disagrees with its mirror, in the caller's
// numbering with both values, and how to give the matrix. Values that are
// not finite anywhere (both triangles count here) are refused as
// "matrix values are not finite" (MatrixFailure::kUnfactorable).
template <typename T>
Status check_symmetric(const CholPattern& p, const T* ax, double rtol);

// OK unless entry k of A's COO list lies below the diagonal with no mirror
// stored: A^-1 there is not on the filled pattern of the factor.
Status check_entries_answerable(const CholPattern& p);

}  // namespace morvane::chol
