// Word-wise FNV-1a: whole 8-byte little-endian words are mixed in one step,
// trailing bytes one at a time. Keys both engines' pattern and value caches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t fnv1a_words(const void* data, size_t len, uint64_t h);

// Hash of a sparsity pattern: n, then the row and column index arrays.
uint64_t pattern_key(int64_t n, const int32_t* ai, const int32_t* aj,
                     size_t nnz);

}  // namespace morvane
