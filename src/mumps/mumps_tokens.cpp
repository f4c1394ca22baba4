#include "mumps/mumps_tokens.h"

#include <optional>

#include "common/token_registry.h"
#include "mumps/prefix.h"

namespace morvane::mumps {

namespace {

// Heap-held and never destroyed, like the rest of the engine's state.
TokenRegistry<HeldFactor>& held_factors() {
  static auto* held = new TokenRegistry<HeldFactor>;
  return *held;
}

// The registry numbers from 1, which LU tokens use: LDL ids are the
// engine's own, drawn under its lock.
int64_t next_id = kFirstTokenId;

}  // namespace

void hold_factor(PatternRef pattern, FactorRef factor, int64_t token[2]) {
  const int64_t id = next_id++;
  held_factors().insert(id, HeldFactor{std::move(pattern), std::move(factor)});
  token[0] = id;
  token[1] = kTokenTag;
}

StatusOr<HeldFactor> lookup_token(const int64_t token[2]) {
  if (token[0] == 0 && token[1] == 0) return kPrefix.invalid("invalid factor token (empty)");
  if (token[1] != kTokenTag || token[0] < kFirstTokenId) {
    return kPrefix.invalid("invalid factor token (not an LDL factor)");
  }
  std::optional<HeldFactor> held = held_factors().find(token[0]);
  if (!held) return kPrefix.invalid("stale factor token (cleared)");
  return std::move(*held);
}

void clear_held_factors() { held_factors().clear(); }

}  // namespace morvane::mumps
