// The LU engine's two ways in, as the Cholesky engine's: EngineGuard alone
// (the float64 LU calls, clearing the caches), SharedEngineGuard beside
// other extension calls, which then take the locks of the pattern and the
// factorization they use. Both count the thread as computing for the BLAS
// budget.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "lu/lu_numeric.h"
#include "threads/blas_budget.h"

namespace morvane::lu {

class EngineGuard {
 public:
  EngineGuard() : lock_(lu_engine_lock()) {}

 private:
  std::lock_guard<EngineLock> lock_;
  threads::ComputeScope computing_;
};

class SharedEngineGuard {
 public:
  SharedEngineGuard() : lock_(lu_engine_lock()) {}

 private:
  std::shared_lock<EngineLock> lock_;
  threads::ComputeScope computing_;
};

}  // namespace morvane::lu
