// The Cholesky engine's two ways in: EngineGuard alone (the float64 calls,
// the NumPy functions, the cache controls), SharedEngineGuard beside other
// extension calls, which then take the locks of the pattern they use. Both
// count the thread as computing for the BLAS budget.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "cholesky/context.h"
#include "threads/blas_budget.h"

namespace morvane::chol {

class EngineGuard {
 public:
  EngineGuard() : lock_(engine_lock()) {}

 private:
  std::lock_guard<EngineLock> lock_;
  threads::ComputeScope computing_;
};

class SharedEngineGuard {
 public:
  SharedEngineGuard() : lock_(engine_lock()) {}

 private:
  std::shared_lock<EngineLock> lock_;
  threads::ComputeScope computing_;
};

}  // namespace morvane::chol
