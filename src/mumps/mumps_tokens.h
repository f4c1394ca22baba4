// Factorizations held beyond a single call, named by LDL factor tokens
// [id, kTokenTag]. Ids start at kFirstTokenId and are never reused, so that
// an LDL token given to an LU call names no LU factor (whose ids count from
// 1), and the tag tells LDL tokens from every other kind. Used under the
// MUMPS engine lock; the registry's own lock (common/token_registry.h) is
// taken inside it.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "mumps/mumps_pattern.h"

namespace morvane::mumps {

inline constexpr int64_t kTokenTag = 0x4c444c;  // "LDL"
inline constexpr int64_t kFirstTokenId = int64_t{1} << 40;

struct HeldFactor {
  PatternRef pattern;
  FactorRef factor;
};

// Holds the factorization and writes its token words.
void hold_factor(PatternRef pattern, FactorRef factor, int64_t token[2]);

// A copy of the held factor `token` names; INVALID_ARGUMENT for an empty,
// foreign or stale token.
StatusOr<HeldFactor> lookup_token(const int64_t token[2]);

void clear_held_factors();

}  // namespace morvane::mumps
