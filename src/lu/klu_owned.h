// Ownership of KLU objects. Each object is freed with a KLU common block of
// its own, set up by klu_defaults: the last holder may be dropped on any
// thread, at any time, so no shared or per-thread block can be assumed.
#pragma once

#include <klu.h>

#include "common/owned_handle.h"

namespace morvane::lu {

inline void klu_release(klu_symbolic** p) {
  klu_common common;
  klu_defaults(&common);
  klu_free_symbolic(p, &common);
}

using KluSymbolicPtr = OwnedHandle<klu_symbolic, klu_release>;

}  // namespace morvane::lu
