#include "lu/lu_scratch.h"

#include <mutex>

#include "lu/lu_numeric.h"

namespace morvane::lu {

LuScratch& lu_scratch() {
  static auto* scratch = new LuScratch;
  return *scratch;
}

void release_lu_scratch() {
  std::lock_guard<std::mutex> lock(lu_compute_mutex());
  lu_scratch() = LuScratch{};
}

}  // namespace morvane::lu
