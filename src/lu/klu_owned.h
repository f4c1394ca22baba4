// Ownership of KLU objects. Each object is freed with a KLU common block of
// its own, set up by klu_defaults: the last holder may be dropped on any
// thread, at any time, so no shared or per-thread block can be assumed.
#pragma once

#include <utility>

#include <klu.h>

namespace morvane::lu {

inline void klu_release(klu_symbolic** p) {
  klu_common common;
  klu_defaults(&common);
  klu_free_symbolic(p, &common);
}

inline void klu_release(klu_numeric** p) {
  klu_common common;
  klu_defaults(&common);
  klu_free_numeric(p, &common);
}

template <typename T>
class KluOwned {
 public:
  KluOwned() = default;
  explicit KluOwned(T* p) : p_(p) {}
  ~KluOwned() { reset(); }
  KluOwned(const KluOwned&) = delete;
  KluOwned& operator=(const KluOwned&) = delete;
  KluOwned(KluOwned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  KluOwned& operator=(KluOwned&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(T* p = nullptr) {
    if (p_ != nullptr) klu_release(&p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

using KluSymbolicPtr = KluOwned<klu_symbolic>;
using KluNumericPtr = KluOwned<klu_numeric>;

}  // namespace morvane::lu
