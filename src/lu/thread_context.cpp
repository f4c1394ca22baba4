#include "lu/thread_context.h"

namespace morvane::lu {

KluThreadContext& thread_context() {
  thread_local KluThreadContext context;
  if (!context.common_ready) {
    klu_defaults(&context.common);
    context.common_ready = true;
  }
  return context;
}

}  // namespace morvane::lu
