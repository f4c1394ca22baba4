#include "mumps/mumps_tokens.h"

#include <unordered_map>

namespace morvane::mumps {

namespace {

std::unordered_map<int64_t, HeldFactor>& held() {
  static auto* h = new std::unordered_map<int64_t, HeldFactor>;
  return *h;
}

int64_t next_id = kFirstTokenId;

}  // namespace

void hold_factor(PatternRef pattern, FactorRef factor, int64_t token[2]) {
  const int64_t id = next_id++;
  held().emplace(id, HeldFactor{std::move(pattern), std::move(factor)});
  token[0] = id;
  token[1] = kTokenTag;
}

bool lookup_token(const int64_t token[2], HeldFactor& out, std::string& error) {
  if (token[0] == 0 && token[1] == 0) {
    error = "morvane(mumps): invalid factor token (empty)";
    return false;
  }
  if (token[1] != kTokenTag || token[0] < kFirstTokenId) {
    error = "morvane(mumps): invalid factor token (not an LDL factor)";
    return false;
  }
  auto it = held().find(token[0]);
  if (it == held().end()) {
    error = "morvane(mumps): stale factor token (cleared)";
    return false;
  }
  out = it->second;
  return true;
}

void clear_held_factors() { held().clear(); }

}  // namespace morvane::mumps
