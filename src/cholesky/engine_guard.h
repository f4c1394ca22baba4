// The engine part of every Cholesky handler runs under the engine lock with
// a started context, from the first engine step to the last result write.
#pragma once

#include <mutex>

#include "cholesky/context.h"

namespace morvane::chol {

class EngineGuard {
 public:
  EngineGuard() : lock_(engine_mutex()) { ensure_cholmod_started(); }

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace morvane::chol
