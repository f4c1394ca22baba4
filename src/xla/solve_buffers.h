// What a solve's items read: b as doubles, widened to complex when the
// computation is. Item k's right-hand side and its result x lie at the same
// offset.
#pragma once

#include <cstdint>
#include <vector>

#include "common/scalar.h"
#include "common/status.h"
#include "xla/item_failures.h"
#include "xla/item_results.h"
#include "xla/operands.h"
#include "xla/value_buffers.h"

namespace morvane {

// b widened to complex when `complex`. A complex b of a real matrix is
// solved as a real one with twice the columns: (n, k) complex numbers are
// (n, 2k) doubles, row-major, and every solve system is real-linear.
class WideRhs {
 public:
  WideRhs(const AnyBuffer& b, const RhsOperand& r, bool complex)
      : complex_(complex), data_(widened(b, wide_, complex)), step_(r.item_doubles(complex)) {}

  const double* item(int64_t k) const { return data_ + k * step_; }
  // Doubles per item, in b and in the result alike.
  int64_t step() const { return step_; }
  bool complex() const { return complex_; }

 private:
  std::vector<double> wide_;
  bool complex_;
  const double* data_;
  int64_t step_;
};

// A right-hand side as a solve with a matrix of scalar T reads it.
template <typename T>
class SolveRhs : public WideRhs {
 public:
  SolveRhs(const AnyBuffer& b, const RhsOperand& r)
      : WideRhs(b, r, is_complex_v<T> || r.type.complex),
        cols_(r.shape.nrhs * (complex() && !is_complex_v<T> ? 2 : 1)) {}

  // Columns of scalar T per item.
  int64_t cols() const { return cols_; }

 private:
  int64_t cols_;
};

// A matrix solve with a matrix of scalar T: the values as doubles, b, x, and
// how a failing item is settled.
template <typename T>
class MatrixSolve {
 public:
  MatrixSolve(const MatrixOperand& m, const AnyBuffer& ax, const RhsOperand& r, const AnyBuffer& b,
              AnyResult x, OnFailure on_failure)
      : values_(widened(ax, ax_wide_)),
        rhs_(b, r),
        failures_(on_failure, m.batched),
        x_(x, rhs_.step(), failures_),
        batch_(m.batch),
        empty_(m.nnz == 0 && rhs_.step() == 0) {}

  const double* values() const { return values_; }
  const SolveRhs<T>& rhs() const { return rhs_; }
  const ItemFailures& failures() const { return failures_; }
  double* result(int64_t k) { return x_.item(k); }
  // Nothing to factor and nothing to solve: the loops skip the engine.
  bool empty() const { return empty_; }
  Status finish(Status s) { return x_.finish(batch_, std::move(s)); }

 private:
  std::vector<double> ax_wide_;
  const double* values_;
  SolveRhs<T> rhs_;
  ItemFailures failures_;
  ItemResult x_;
  int64_t batch_;
  bool empty_;
};

}  // namespace morvane
