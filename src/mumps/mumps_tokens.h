// Factorizations held beyond a single call, named by LDL factor tokens
// [id, kTokenTag]. Ids start at kFirstTokenId and are never reused (also
// across clearing), so that an LDL token given to an LU call names no LU
// factor (whose ids count from 1), and the tag tells LDL tokens from every
// other kind. Held factors are bounded like the other engines'
// (common/token_registry.h): one group per call, least recently used groups
// evicted beyond the capacity (morvane.set_factor_capacity), single factors
// freed on request. A factorization that failed under on_failure="nan" is
// held as its record, so that every use of its token answers as the
// failure does. Used under the MUMPS engine lock; the registry's own lock
// is taken inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/status.h"
#include "mumps/mumps_pattern.h"

namespace morvane::mumps {

inline constexpr int64_t kTokenTag = 0x4c444c;  // "LDL"
inline constexpr int64_t kFirstTokenId = int64_t{1} << 40;

struct HeldFactor {
  PatternRef pattern;
  FactorRef factor;  // null for a failed factorization
  MatrixFailure failure = MatrixFailure::kNone;
  // Made with on_failure="nan": its uses answer a matrix failure with NaN
  // (or the determinant of a singular matrix) rather than an error.
  bool nan_on_failure = false;
  // The matrix's scalar, kept for a failed record too.
  bool complex = false;
  bool failed() const { return failure != MatrixFailure::kNone; }
};

// Holds the factors as one group under consecutive fresh ids and writes
// their token words (2 per factor).
void hold_factors(std::vector<HeldFactor> factors, int64_t* tokens);

// A copy of the held factor `token` names; INVALID_ARGUMENT for an empty,
// foreign or stale token. A use makes its group the most recently used.
StatusOr<HeldFactor> lookup_token(const int64_t token[2]);

// Frees the factor `token` names, if it is held (a no-op for any other
// token).
void free_token(const int64_t token[2]);

void set_held_capacity(size_t capacity);
size_t held_count();

void clear_held_factors();

}  // namespace morvane::mumps
