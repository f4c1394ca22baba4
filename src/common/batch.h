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

}  // namespace morvane
