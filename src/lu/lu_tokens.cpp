#include "lu/lu_tokens.h"

#include "common/message.h"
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

int64_t hold_lu_group(std::vector<HeldFactor> factors) {
  return held_factors().insert_group(std::move(factors));
}

StatusOr<HeldFactor> lookup_lu_token(const int64_t* token) {
  if (token[0] == 0) return kPrefix.invalid("invalid factor token (empty)");
  std::optional<HeldFactor> held = held_factors().find(token[0]);
  if (held) return std::move(*held);
  if (held_factors().gone(token[0]) == TokenGone::kReleased) {
    return kPrefix.invalid(numbered_unsigned(
        "stale factor token (freed, or evicted: at most ", held_factors().capacity(),
        " factors made by morvane.lu_factor are held, the least recently used leaving first; "
        "see morvane.set_factor_capacity)"));
  }
  return kPrefix.invalid("stale factor token (slot cleared)");
}

void free_lu_token(const int64_t* token) { held_factors().erase(token[0]); }

void set_lu_held_capacity(size_t capacity) { held_factors().set_capacity(capacity); }

size_t lu_held_capacity() { return held_factors().capacity(); }

size_t lu_held_count() { return held_factors().bounded_count(); }

void clear_lu_held_factors() { held_factors().clear(); }

}  // namespace morvane::lu
