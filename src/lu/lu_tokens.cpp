#include "lu/lu_tokens.h"

#include "common/token_registry.h"
#include "lu/prefix.h"

namespace morvane::lu {

namespace {

// Heap-held and never destroyed, like the other process-wide LU state.
TokenRegistry<HeldFactor>& held_factors() {
  static auto* held = new TokenRegistry<HeldFactor>;
  return *held;
}

}  // namespace

int64_t hold_lu_factor(LuPatternRef pattern, NumericRef holder) {
  return held_factors().insert_new(HeldFactor{std::move(pattern), std::move(holder)});
}

StatusOr<HeldFactor> lookup_lu_token(const int64_t* token) {
  if (token[0] == 0) return kPrefix.invalid("invalid factor token (empty)");
  std::optional<HeldFactor> held = held_factors().find(token[0]);
  if (!held) return kPrefix.invalid("stale factor token (slot cleared)");
  return std::move(*held);
}

void clear_lu_held_factors() { held_factors().clear(); }

}  // namespace morvane::lu
