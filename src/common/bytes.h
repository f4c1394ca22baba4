#pragma once

#include <cstddef>
#include <cstring>

namespace morvane {

// Byte equality that is also defined for empty arrays, whose data pointers
// may be null.
inline bool same_bytes(const void* a, const void* b, size_t count) {
  return count == 0 || std::memcmp(a, b, count) == 0;
}

}  // namespace morvane
