// What the rest of the module needs from the LU engine: its share of the
// cache controls. Locks are taken inside; callers hold no Cholesky lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane::lu {

// Numeric factorizations kept per pattern; 0 is taken as 1. Lock-free store.
void set_cache_capacity(uint64_t size);

// Of those, the ones the extension calls keep (2 by default); 0 is taken as
// 1. Lock-free store.
void set_api_cache_limit(uint64_t size);

// The extension calls' held factors (lu/lu_tokens.h): their capacity
// (lowering it evicts now) and their number; the registry's own lock.
void set_held_factor_capacity(size_t capacity);
size_t held_factor_count();

// Successful klu_factor calls since load (atomic read, no lock).
int64_t factorization_count();

// Number of cached LU patterns, under the LU pattern lock.
size_t pattern_count();

// Drops every cached pattern and every held factor; factorizations still in
// use by calls in flight are freed when those calls finish.
void clear_caches();

}  // namespace morvane::lu
