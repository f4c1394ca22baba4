/*
 * Keeps held factors in one process-wide registry and translates between its ids and two-word
 * tokens. Holding moves a batch in as one group and writes the tokens; lookup and free test a
 * token's tag and id range before asking the registry. Lookup hands back a HeldFactor by value, or
 * an error saying why the token no longer works.
 */
#include "mumps/mumps_tokens.h"

#include <optional>

#include "common/message.h"
#include "common/token_registry.h"
#include "mumps/prefix.h"

namespace morvane::mumps {

namespace {

// Heap-held and never destroyed, like the rest of the engine's state. LDL
// ids are numbered apart from LU ids, which count from 1.
TokenRegistry<HeldFactor>& held_factors() {
  static auto* held = new TokenRegistry<HeldFactor>(kFirstTokenId);
  return *held;
}

bool is_ldl_token(const int64_t token[2]) {
  return token[1] == kTokenTag && token[0] >= kFirstTokenId;
}

}  // namespace

void hold_factors(std::vector<HeldFactor> factors, int64_t* tokens) {
  // Counted before the move below, which may leave the vector empty.
  const auto count = static_cast<int64_t>(factors.size());
  const int64_t first = held_factors().insert_group(std::move(factors));
  for (int64_t k = 0; k < count; ++k) {
    // With first = F, the third factor (k = 2) puts F + 2 in tokens[4] and the tag in tokens[5].
    tokens[2 * k] = first + k;
    tokens[2 * k + 1] = kTokenTag;
  }
}

StatusOr<HeldFactor> lookup_token(const int64_t token[2]) {
  if (token[0] == 0 && token[1] == 0) return kPrefix.invalid("invalid factor token (empty)");
  if (!is_ldl_token(token)) return kPrefix.invalid("invalid factor token (not an LDL factor)");
  std::optional<HeldFactor> held = held_factors().find(token[0]);
  if (held) return std::move(*held);
  // Asked only once find has come back empty, to tell a released id from a cleared one.
  if (held_factors().gone(token[0]) == TokenGone::kReleased) {
    return kPrefix.invalid(numbered_unsigned(
        "stale factor token (freed, or evicted: at most ", held_factors().capacity(),
        " factors made by morvane.ldl_factor are held, the least recently used leaving first; "
        "see morvane.set_factor_capacity)"));
  }
  return kPrefix.invalid("stale factor token (cleared)");
}

void free_token(const int64_t token[2]) {
  if (is_ldl_token(token)) held_factors().erase(token[0]);
}

void set_held_capacity(size_t capacity) { held_factors().set_capacity(capacity); }

size_t held_count() { return held_factors().bounded_count(); }

void clear_held_factors() { held_factors().clear(); }

}  // namespace morvane::mumps
