// Numeric factorization with value reuse. Each pattern caches factorizations
// keyed by the exact bytes of their values and by their scalar (a real and a
// complex value set never match); a repeat costs one hash and one
// comparison. Entries leave first in, first out, whatever their hits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/status.h"
#include "lu/lu_pattern.h"

namespace morvane::lu {

inline constexpr const char* kSingularMessage = "morvane(klu): matrix is singular";
inline constexpr const char* kNotFiniteMessage = "morvane(klu): matrix values are not finite";

// Factorizations kept per pattern; never below 1. A single word, stored
// without a lock and read under a pattern's mutex.
extern std::atomic<size_t> lu_cache_capacity;

// Factorizations the extension calls keep per pattern, within
// lu_cache_capacity: an optimization loop that never repeats its values
// would otherwise hold lu_cache_capacity factors of every pattern it uses.
extern std::atomic<size_t> lu_api_cache_limit;

// Numeric factorizations made since load; never reset.
extern std::atomic<int64_t> lu_factorization_count;

// Serialises all LU numeric work of the custom calls, which take it after
// their pattern lookup and hold it to their end.
std::mutex& lu_compute_mutex();

// The factorization of these nnz values of scalar T on pattern p, from the
// pattern's cache or computed now. After an insertion the pattern keeps at
// most min(lu_cache_capacity, keep) entries, the oldest leaving first.
// Failures: INTERNAL kSingularMessage for a singular matrix (a deficient
// pattern included), INVALID_ARGUMENT kNotFiniteMessage for values that are
// not finite once duplicates are summed, INTERNAL "klu_factor failed" for
// any other KLU failure. A 0 x 0 matrix gets an empty factorization.
// Caller holds lu_compute_mutex().
template <typename T>
Status get_lu_numeric(KluPattern& p, const T* ax, size_t keep, KluHolderRef& out);

}  // namespace morvane::lu
