// Ownership of CHOLMOD objects. Each object is freed with CHOLMOD's own free
// routine on the engine's common block. `out()` hands CHOLMOD the address of
// the pointer for routines that allocate or reallocate in place
// (cholmod_solve2's solution and workspaces).
#pragma once

#include <utility>

#include <cholmod.h>

#include "cholesky/context.h"

namespace morvane::chol {

inline void cholmod_release(cholmod_factor** p) { cholmod_free_factor(p, common()); }
inline void cholmod_release(cholmod_sparse** p) { cholmod_free_sparse(p, common()); }
inline void cholmod_release(cholmod_dense** p) { cholmod_free_dense(p, common()); }

template <typename T>
class CholmodOwned {
 public:
  CholmodOwned() = default;
  explicit CholmodOwned(T* p) : p_(p) {}
  ~CholmodOwned() { reset(); }
  CholmodOwned(const CholmodOwned&) = delete;
  CholmodOwned& operator=(const CholmodOwned&) = delete;
  CholmodOwned(CholmodOwned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  CholmodOwned& operator=(CholmodOwned&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** out() { return &p_; }
  void reset(T* p = nullptr) {
    if (p_ != nullptr) cholmod_release(&p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

using FactorPtr = CholmodOwned<cholmod_factor>;
using SparsePtr = CholmodOwned<cholmod_sparse>;
using DensePtr = CholmodOwned<cholmod_dense>;

}  // namespace morvane::chol
