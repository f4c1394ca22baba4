#include "lu/lu_scratch.h"

#include "common/thread_registry.h"

namespace morvane::lu {

namespace {

ThreadRegistry<LuScratch>& scratches() {
  // Never destroyed: XLA threads may still be inside a handler while the
  // process tears down its statics.
  static auto* registry = new ThreadRegistry<LuScratch>;
  return *registry;
}

}  // namespace

LuScratch& lu_scratch() { return scratches().local(); }

void release_lu_scratch() {
  scratches().for_each([](LuScratch& s) { s = LuScratch{}; });
}

}  // namespace morvane::lu
