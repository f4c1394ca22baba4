// A KLU numeric factorization and the per-pattern cache entry that names it
// by the exact bytes of the values it was computed from. Holders are shared:
// a factorization lives while any cache entry, held factor or call in flight
// still refers to it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <klu.h>

#include "common/scalar.h"
#include "lu/klu_scalar.h"

namespace morvane::lu {

// Owns one real or complex numeric object and frees it with the routine of
// its kind. A 0 x 0 matrix has no numeric object: `numeric` stays null.
class KluNumericHolder {
 public:
  KluNumericHolder(klu_numeric* numeric, bool complex) : numeric_(numeric), complex_(complex) {}
  ~KluNumericHolder() { release(); }
  KluNumericHolder(const KluNumericHolder&) = delete;
  KluNumericHolder& operator=(const KluNumericHolder&) = delete;

  klu_numeric* get() const { return numeric_; }
  bool complex() const { return complex_; }
  template <typename T>
  bool holds() const { return complex_ == is_complex_v<T>; }
  // Frees the object (after a failed refactorization left it half-computed).
  void release() {
    if (numeric_ == nullptr) return;
    klu_common common;
    klu_defaults(&common);
    if (complex_) {
      Klu<complex128>::free_numeric(&numeric_, &common);
    } else {
      Klu<double>::free_numeric(&numeric_, &common);
    }
    numeric_ = nullptr;
  }

 private:
  klu_numeric* numeric_;
  bool complex_;
};

using KluHolderRef = std::shared_ptr<KluNumericHolder>;

struct KluNumericEntry {
  uint64_t values_hash = 0;
  bool complex = false;
  std::vector<double> values;  // raw Ax as doubles ((re, im) pairs when complex), COO order
  KluHolderRef holder;
};

}  // namespace morvane::lu
