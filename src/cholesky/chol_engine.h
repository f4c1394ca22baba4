// What the rest of the module needs from the Cholesky engine: its share of
// the cache controls, and the supernodal setting. Each function takes the
// engine lock itself, exclusively (so it waits for the calls in flight);
// callers hold no LU lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane::chol {

// Factors held for tokens, per pattern: every pattern's slots are cut to at
// most `size` now.
void set_slot_capacity(uint64_t size);

// The extension calls' held factors (cholesky/tokens.h): their capacity
// (lowering it evicts now) and their number.
void set_held_factor_capacity(size_t capacity);
size_t held_factor_capacity();
size_t held_factor_count();

// Successful numeric factorizations since load.
int64_t factorization_count();

// Number of cached Cholesky patterns.
size_t pattern_count();

// Drops every cached pattern (with its working factors, held factors and
// selected-inverse blocks) and every thread's CHOLMOD and solve workspaces;
// every token issued so far goes stale.
void clear_caches();

// CHOLMOD's supernodal setting, stored without a range test: CHOLMOD's own
// rule decides what values other than 0, 1, 2 mean.
void set_supernodal(int value);
int supernodal();

}  // namespace morvane::chol
