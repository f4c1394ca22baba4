// Factor slots and the tokens that name them. A token is {address of the
// CholPattern, slot index}; the token registry maps issued addresses back to
// their patterns until the caches are cleared. Require engine_lock(); the
// registry lock and the pattern's slots_mutex are taken inside, always after
// the engine lock. A slot never changes once added, so concurrent calls read
// held factors without a lock.
#pragma once

#include <cstdint>

#include "cholesky/pattern.h"
#include "common/scalar.h"
#include "common/status.h"

namespace morvane::chol {

// The slot holding the factorization of these p.nnz() values, factorizing
// them in w and copying only when no slot holds them yet; INTERNAL on
// failure. `index` receives the slot's position (token word 1).
template <typename T>
StatusOr<FactorSlot*> hold_factor(CholPattern& p, WorkingFactor& w, const T* ax,
                                  int64_t& index);

// Registers p for token lookups and returns its identity (token word 0).
int64_t register_pattern(CholPattern& p);

// What a token names.
struct HeldSlot {
  CholPattern* pattern;
  FactorSlot* slot;
};

// The slot a token names and its pattern; INVALID_ARGUMENT for an empty or
// stale token.
StatusOr<HeldSlot> resolve_token(const int64_t token[2]);

// Empties the registry: every issued token becomes stale.
void clear_token_registry();

// Cuts every cached pattern's slots to at most `size`. Requires engine_lock()
// held exclusively.
void trim_slots(uint64_t size);

}  // namespace morvane::chol
