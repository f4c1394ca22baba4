// Numeric factorization with value reuse. Each pattern caches up to
// lu_cache_capacity factorizations keyed by the exact bytes of their values;
// a repeat costs one hash and one comparison. Entries are replaced first in,
// first out, whatever their hits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "lu/lu_pattern.h"

namespace morvane::lu {

// Factorizations kept per pattern; never below 1. A single word, stored
// without a lock and read under a pattern's mutex.
extern std::atomic<size_t> lu_cache_capacity;

// Successful klu_factor calls since load; never reset.
extern std::atomic<int64_t> lu_factorization_count;

// Serialises all LU numeric work of the custom calls, which take it after
// their pattern lookup and hold it to their end.
std::mutex& lu_compute_mutex();

// The factorization of these nnz values on pattern p, from the pattern's
// cache or from a new klu_factor; empty with `error` when KLU fails.
// Caller holds lu_compute_mutex().
KluHolderRef get_lu_numeric(KluPattern& p, const double* ax, int64_t nnz,
                            std::string& error);

}  // namespace morvane::lu
