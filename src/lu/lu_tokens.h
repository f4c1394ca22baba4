// Factorizations held beyond a single call, named by LU factor tokens
// [id, 0]. Ids run 1, 2, 3, ... for the life of the process and are never
// reused; clearing drops the held factors but not the numbering.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "lu/lu_pattern.h"

namespace morvane::lu {

struct HeldFactor {
  LuPatternRef pattern;  // its symbolic analysis for solves, its n for logdets
  NumericRef holder;
};

// Holds the factorization under a fresh id and returns the id.
int64_t hold_lu_factor(LuPatternRef pattern, NumericRef holder);

// A copy of the held factor that token[0] names, which keeps it alive for
// the caller whatever clearing happens meanwhile; INVALID_ARGUMENT for an
// empty (id 0) or stale token. token[1] plays no part.
StatusOr<HeldFactor> lookup_lu_token(const int64_t* token);

// Drops every held factor. Caller holds the LU pattern lock.
//
// The held factors have a lock of their own (common/token_registry.h),
// taken inside lu_engine_lock() by the calls and inside the pattern lock
// by clearing.
void clear_lu_held_factors();

}  // namespace morvane::lu
