// The check that a matrix given by its upper triangle is what the engine
// will read. The Cholesky and LDL^T engines read only the upper triangle
// (row <= col), so entries below the diagonal carry nothing they use: a
// full symmetric matrix is fine, but an unsymmetric one, or one given by its
// lower triangle, would silently be another matrix. The check compares
// every entry below the diagonal with its mirror above it, after summing
// duplicates: (i, j) and (j, i) must agree (a_ij = conj(a_ji) for a
// Hermitian reader, a_ij = a_ji for a complex symmetric one) to within a
// relative tolerance, and an entry below the diagonal whose mirror is not
// stored must be zero (to within the same tolerance).
//
// The pairs are a property of the pattern, found once per pattern (the
// plan); each call then sums its values into the plan's positions and
// compares the pairs, O(nnz). A pattern without entries below the diagonal
// needs no check. Concurrent calls on one pattern build its plan once,
// under the plan's own lock, and sum into scratch of their own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/message.h"
#include "common/scalar.h"
#include "common/status.h"

namespace morvane {

// Entries (i, j) and (j, i) agree when
//   |a_ij - m(a_ji)| <= rtol * max(|a_ij|, |a_ji|, sqrt(|a_ii| |a_jj|)),
// m the conjugate for a Hermitian reader and the identity otherwise, rtol
// the square root of the values' machine epsilon: the scale of the diagonal
// keeps an entry that rounding left near zero from counting as an
// asymmetry.
inline constexpr double kSymmetryRtolDouble = 1.5e-8;  // float64, complex128
inline constexpr double kSymmetryRtolSingle = 3.5e-4;  // float32, complex64

inline double symmetry_rtol(bool single) {
  return single ? kSymmetryRtolSingle : kSymmetryRtolDouble;
}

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
  // Requires that no call uses the plan meanwhile.
  void release();
};

// `plan` for the COO indices (ai, aj) of nnz entries, built on first use.
const SymmetryPlan& symmetry_plan(SymmetryPlan& plan, const int32_t* ai, const int32_t* aj,
                                  int64_t nnz);

// Who reads the upper triangle, for the refusals.
struct UpperReader {
  Prefix prefix;
  std::string_view functions;  // "the Cholesky functions"
  bool hermitian;              // complex values mirror conjugated
};

// OK when the values make a symmetric (Hermitian for a Hermitian reader)
// matrix; INVALID_ARGUMENT naming the first entry that disagrees with its
// mirror, in the caller's numbering with both values, and how to give the
// matrix. Values that are not finite anywhere (both triangles count here)
// are refused as "matrix values are not finite"
// (MatrixFailure::kUnfactorable).
template <typename T>
Status check_symmetric(const SymmetryPlan& plan, const T* ax, int64_t nnz, double rtol,
                       const UpperReader& reader);

// "(i, j)".
std::string entry_position(int32_t i, int32_t j);

}  // namespace morvane
