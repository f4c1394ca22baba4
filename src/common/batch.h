// Batched calls work element by element in increasing order and stop at the
// first failing element, leaving earlier elements written.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/status.h"

namespace morvane {

template <typename F>
Status for_each_item(int64_t count, F&& step) {
  for (int64_t k = 0; k < count; ++k) {
    Status s = step(k);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// Items that carry no data of their own (every per-item input and output is
// empty) all do exactly what the first one does, so running that one alone
// has the same outcome, however long the batch: a zero-byte batch of 2^40
// items must not hold an engine lock for days.
inline int64_t items_to_run(int64_t count, bool items_empty) {
  return items_empty && count > 1 ? 1 : count;
}

// The items of a batch cut into runs of consecutive items with the same
// value bytes, which one factorization serves: the units a batch is spread
// over the worker pool in, so that repeated rows are still factorized once
// when items run at once.
class ItemRuns {
 public:
  ItemRuns(const void* values, size_t item_bytes, int64_t count) : count_(count) {
    if (count <= 1 || item_bytes == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(values);
    starts_.push_back(0);
    for (int64_t k = 1; k < count; ++k) {
      const unsigned char* item = bytes + static_cast<size_t>(k) * item_bytes;
      if (std::memcmp(item, item - item_bytes, item_bytes) != 0) starts_.push_back(k);
    }
    starts_.push_back(count);
  }

  int64_t units() const { return starts_.empty() ? count_ : static_cast<int64_t>(starts_.size()) - 1; }
  int64_t begin(int64_t u) const { return starts_.empty() ? u : starts_[u]; }
  int64_t end(int64_t u) const { return starts_.empty() ? u + 1 : starts_[u + 1]; }

 private:
  int64_t count_;
  std::vector<int64_t> starts_;  // empty: every item is its own run
};

}  // namespace morvane
