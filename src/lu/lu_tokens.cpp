#include "lu/lu_tokens.h"

#include <unordered_map>

#include "lu/prefix.h"

namespace morvane::lu {

namespace {

using HeldFactors = std::unordered_map<int64_t, HeldFactor>;

// Heap-held and never destroyed, like the other process-wide LU state.
HeldFactors& lu_held_factors() {
  static auto* held = new HeldFactors;
  return *held;
}

int64_t next_lu_token = 1;

}  // namespace

std::mutex& lu_token_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

int64_t hold_lu_factor(LuPatternRef pattern, NumericRef holder) {
  std::lock_guard<std::mutex> lock(lu_token_mutex());
  int64_t id = next_lu_token++;
  lu_held_factors().emplace(id, HeldFactor{std::move(pattern), std::move(holder)});
  return id;
}

StatusOr<HeldFactor> lookup_lu_token(const int64_t* token) {
  if (token[0] == 0) return kPrefix.invalid("invalid factor token (empty)");
  std::lock_guard<std::mutex> lock(lu_token_mutex());
  auto it = lu_held_factors().find(token[0]);
  if (it == lu_held_factors().end()) return kPrefix.invalid("stale factor token (slot cleared)");
  return it->second;
}

void clear_lu_held_factors() {
  std::lock_guard<std::mutex> lock(lu_token_mutex());
  lu_held_factors().clear();
}

}  // namespace morvane::lu
