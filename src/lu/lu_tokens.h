// Factorizations held beyond a single call, named by LU factor tokens
// [id, 0]. Ids run 1, 2, 3, ... for the life of the process and are never
// reused; clearing drops the held factors but not the numbering.
//
// The float64 calls' factors stay until the caches are cleared. The
// extension calls' are bounded (common/token_registry.h): one group per
// call, least recently used groups evicted beyond the capacity, single
// factors freed on request; a factorization that failed under
// on_failure="nan" is held as its record, so that every use of its token
// answers as the failure does (NaN, or the determinant of a singular
// matrix).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/status.h"
#include "lu/lu_pattern.h"

namespace morvane::lu {

struct HeldFactor {
  LuPatternRef pattern;  // its symbolic analysis for solves, its n for logdets
  NumericRef holder;     // null for a failed factorization
  MatrixFailure failure = MatrixFailure::kNone;
  bool failed() const { return failure != MatrixFailure::kNone; }
};

// Holds the float64 calls' factorization under a fresh id and returns the id.
int64_t hold_lu_factor(LuPatternRef pattern, NumericRef holder);

// Holds the extension calls' factors as one group under consecutive fresh
// ids and returns the first.
int64_t hold_lu_group(std::vector<HeldFactor> factors);

// A copy of the held factor that token[0] names, which keeps it alive for
// the caller whatever clearing happens meanwhile; INVALID_ARGUMENT for an
// empty (id 0) or stale token. token[1] plays no part. A use makes an
// extension factor's group the most recently used.
StatusOr<HeldFactor> lookup_lu_token(const int64_t* token);

// Frees the extension factor token[0] names, if it is held.
void free_lu_token(const int64_t* token);

// Capacity of the extension factors; lowering it evicts now.
void set_lu_held_capacity(size_t capacity);
size_t lu_held_capacity();
size_t lu_held_count();

// Drops every held factor. Caller holds the LU pattern lock.
//
// The held factors have a lock of their own (common/token_registry.h),
// taken inside lu_engine_lock() by the calls and inside the pattern lock
// by clearing.
void clear_lu_held_factors();

}  // namespace morvane::lu
