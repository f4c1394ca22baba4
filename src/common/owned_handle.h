// Sole ownership of a C object that its library frees through a
// pointer-to-pointer routine (CHOLMOD's and KLU's free functions). `out()`
// hands the library the address of the pointer for routines that allocate
// or reallocate in place.
#pragma once

#include <utility>

namespace morvane {

template <typename T, void (*Release)(T**)>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(T* p) : p_(p) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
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
    if (p_ != nullptr) Release(&p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace morvane
