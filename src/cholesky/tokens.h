// Factor slots and the tokens that name them. A token is {address of the
// CholPattern, slot index}; the token registry maps issued addresses back to
// their patterns until the caches are cleared. Require engine_mutex(); the
// registry lock is taken inside, always after the engine lock.
#pragma once

#include <cstdint>

#include "cholesky/pattern.h"
#include "common/scalar.h"
#include "common/status.h"

namespace morvane::chol {

// The slot holding the factorization of these p.nnz() values, factorizing
// and copying only when no slot holds them yet; INTERNAL on failure.
template <typename T>
StatusOr<FactorSlot*> hold_factor(CholPattern& p, const T* ax);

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

// Cuts every cached pattern's slots to at most `size`.
void trim_slots(uint64_t size);

}  // namespace morvane::chol
