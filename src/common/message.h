// How messages are made. Each engine spells the start of its messages once,
// as a Prefix ("morvane: ", "morvane(klu): ", ...), and every message is
// that prefix and its own text; messages that carry a number are assembled
// from pieces: fixed text, the number in decimal, then the closing text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace morvane {

class Prefix {
 public:
  constexpr explicit Prefix(const char* text) : text_(text) {}
  const char* c_str() const { return text_; }

  // The prefix followed by `text`.
  std::string operator()(std::string_view text) const {
    std::string out(text_);
    out += text;
    return out;
  }
  Status invalid(std::string_view text) const { return Status::Invalid((*this)(text)); }
  Status internal(std::string_view text) const { return Status::Internal((*this)(text)); }

 private:
  const char* text_;
};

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
