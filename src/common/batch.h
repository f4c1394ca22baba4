// Batched calls work element by element in increasing order and stop at the
// first failing element, leaving earlier elements written.
#pragma once

#include <cstdint>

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

}  // namespace morvane
