// Messages that carry a number are assembled from pieces: fixed text, the
// number in decimal, then the closing text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

inline std::string numbered(std::string_view head, long long value,
                            std::string_view tail = {}) {
  std::string out(head);
  out += std::to_string(value);
  out += tail;
  return out;
}

inline std::string numbered_unsigned(std::string_view head,
                                     unsigned long long value,
                                     std::string_view tail = {}) {
  std::string out(head);
  out += std::to_string(value);
  out += tail;
  return out;
}

// Modes and other small codes arrive as int64 but are valid only in a small
// non-negative range; reading them as unsigned rejects negatives in one test.
inline bool valid_solve_mode(int64_t mode) {
  return static_cast<uint64_t>(mode) <= 8u;
}

}  // namespace morvane
