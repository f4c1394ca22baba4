// Token words are copied out of their operand before the engine lock is
// taken. A batched token operand is either one pair shared by every element
// or one pair per element.
#pragma once

#include <cstdint>
#include <vector>

namespace morvane {

class TokenWords {
 public:
  TokenWords(const int64_t* data, int64_t pairs) : words_(data, data + 2 * pairs) {}
  // Pair for element k; a single pair is shared by all elements.
  const int64_t* pair(int64_t k) const {
    return words_.size() == 2 ? words_.data() : words_.data() + 2 * k;
  }

 private:
  std::vector<int64_t> words_;
};

}  // namespace morvane
