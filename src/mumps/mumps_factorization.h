// A numeric LDL^T factorization of a symmetric matrix by MUMPS: its
// instance (real or complex) and what the factorization reported. Shared
// between a pattern's cache, held factors and the call using it; dropped
// only under the MUMPS engine lock (its instance's destructor runs MUMPS).
#pragma once

#include <cstdint>
#include <memory>

#include "common/scalar.h"
#include "common/status.h"
#include "mumps/mumps_instance.h"

namespace morvane::mumps {

class Factorization {
 public:
  explicit Factorization(std::unique_ptr<Instance<double>> real) : real_(std::move(real)) {}
  explicit Factorization(std::unique_ptr<Instance<complex128>> complex)
      : complex_(std::move(complex)) {}
  // The factorization of a 0 x 0 matrix: no instance, determinant 1.
  explicit Factorization(bool complex) : empty_complex_(complex) {}

  bool complex() const { return complex_ != nullptr || empty_complex_; }
  bool empty() const { return real_ == nullptr && complex_ == nullptr; }
  template <typename T>
  Instance<T>* instance() const {
    if constexpr (is_complex_v<T>) {
      return complex_.get();
    } else {
      return real_.get();
    }
  }

  FactorInfo info;
  bool singular() const { return info.null_pivots > 0; }

 private:
  std::unique_ptr<Instance<double>> real_;
  std::unique_ptr<Instance<complex128>> complex_;
  bool empty_complex_ = false;
};

using FactorRef = std::shared_ptr<Factorization>;

// sign (one double, or a unit complex number as two) and log |det A|;
// INTERNAL "matrix is singular" for a singular factorization.
Status slogdet_of(const Factorization& f, double* sign, double* logabsdet);

// (positive, negative, zero) pivot counts of a real factorization of order n.
void inertia_of(const Factorization& f, int64_t n, int64_t counts[3]);

}  // namespace morvane::mumps
