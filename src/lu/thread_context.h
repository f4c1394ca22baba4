// Per-thread KLU state. KLU's common block records the status of the last
// call, so threads must not share one.
#pragma once

#include <klu.h>

namespace morvane::lu {

struct KluThreadContext {
  klu_common common{};
  bool common_ready = false;
};

// The calling thread's context, its common block set up on first use.
KluThreadContext& thread_context();

}  // namespace morvane::lu
