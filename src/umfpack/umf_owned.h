// Ownership of UMFPACK's symbolic and numeric objects, real or complex, each
// freed with the routine of its kind.
#pragma once

#include <utility>

#include "umfpack/umf_scalar.h"

namespace morvane::umf {

class UmfObject {
 public:
  enum class Kind { kSymbolic, kNumeric };
  UmfObject() = default;
  UmfObject(void* p, Kind kind, bool complex) : p_(p), kind_(kind), complex_(complex) {}
  ~UmfObject() { reset(); }
  UmfObject(const UmfObject&) = delete;
  UmfObject& operator=(const UmfObject&) = delete;
  UmfObject(UmfObject&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), kind_(o.kind_), complex_(o.complex_) {}
  UmfObject& operator=(UmfObject&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      kind_ = o.kind_;
      complex_ = o.complex_;
    }
    return *this;
  }

  void* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ == nullptr) return;
    if (kind_ == Kind::kSymbolic) {
      complex_ ? Umf<complex128>::free_symbolic(&p_) : Umf<double>::free_symbolic(&p_);
    } else {
      complex_ ? Umf<complex128>::free_numeric(&p_) : Umf<double>::free_numeric(&p_);
    }
    p_ = nullptr;
  }

 private:
  void* p_ = nullptr;
  Kind kind_ = Kind::kNumeric;
  bool complex_ = false;
};

}  // namespace morvane::umf
