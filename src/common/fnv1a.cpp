/*
 * Hashes a sparsity pattern into a 64-bit key, feeding n, then the row indices, then the column
 * indices through one running hash.
 */
#include "common/fnv1a.h"

#include <cstring>

namespace morvane {

namespace {

uint64_t load_le64(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // memcpy because int32 index arrays need not be 8-byte aligned.
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
#else
  uint64_t w = 0;
  for (int b = 7; b >= 0; --b) w = (w << 8) | p[b];
  return w;
#endif
}

}  // namespace

uint64_t fnv1a_words(const void* data, size_t len, uint64_t h) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t words = len / 8;
  for (size_t i = 0; i < words; ++i) {
    h = (h ^ load_le64(bytes + 8 * i)) * kFnvPrime;
  }
  // Leftover bytes are mixed singly: 3 indices are 12 bytes, one word and four bytes.
  for (size_t i = words * 8; i < len; ++i) {
    h = (h ^ bytes[i]) * kFnvPrime;
  }
  return h;
}

uint64_t pattern_key(int64_t n, const int32_t* ai, const int32_t* aj,
                     size_t nnz) {
  unsigned char n_bytes[8];
  uint64_t un = static_cast<uint64_t>(n);
  // Low byte first, whatever the host's byte order.
  for (int b = 0; b < 8; ++b) n_bytes[b] = static_cast<unsigned char>(un >> (8 * b));
  uint64_t h = fnv1a_words(n_bytes, 8, kFnvOffsetBasis);
  h = fnv1a_words(ai, 4 * nnz, h);
  return fnv1a_words(aj, 4 * nnz, h);
}

}  // namespace morvane
