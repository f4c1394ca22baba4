// Factor tokens of the extension calls are int32[4]: the engines' two int64
// token words, each split into its low and high 32-bit halves, so that
// tokens exist where JAX has no 64-bit integers.
#pragma once

#include <cstdint>

namespace morvane {

inline void split_token(const int64_t words[2], int32_t halves[4]) {
  for (int w = 0; w < 2; ++w) {
    const auto u = static_cast<uint64_t>(words[w]);
    halves[2 * w] = static_cast<int32_t>(static_cast<uint32_t>(u));
    halves[2 * w + 1] = static_cast<int32_t>(static_cast<uint32_t>(u >> 32));
  }
}

inline void join_token(const int32_t halves[4], int64_t words[2]) {
  for (int w = 0; w < 2; ++w) {
    const uint64_t lo = static_cast<uint32_t>(halves[2 * w]);
    const uint64_t hi = static_cast<uint32_t>(halves[2 * w + 1]);
    words[w] = static_cast<int64_t>(lo | (hi << 32));
  }
}

}  // namespace morvane
