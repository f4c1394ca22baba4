// Steps the Cholesky extension calls share. They run under the engine lock
// (EngineGuard) unless said otherwise.
#pragma once

#include <cstdint>

#include "cholesky/engine_ops.h"
#include "common/ext_operands.h"
#include "common/scalar.h"

namespace morvane::chol_ext {

// Values reinterpreted as the engine's scalar; complex ones are stored as
// (re, im) pairs of doubles.
template <typename T>
const T* as_scalars(const double* p) {
  return reinterpret_cast<const T*>(p);
}
template <typename T>
T* as_scalars(double* p) {
  return reinterpret_cast<T*>(p);
}

// The factorization of one value set; values that are not finite are named
// as the cause instead of a failed positive-definiteness test.
template <typename T>
Status factorize_finite(chol::CholPattern& p, const T* ax) {
  if (!chol::holds_values(p, ax, p.nnz()) && !chol::values_finite(p, ax)) {
    return Status::Invalid("morvane: matrix values are not finite");
  }
  return chol::factorize(p, ax);
}

inline chol::CooIndex coo_index(const S32Buffer& ai, const S32Buffer& aj, int64_t nnz,
                                int64_t n) {
  return {ai.typed_data(), aj.typed_data(), nnz, n};
}

}  // namespace morvane::chol_ext
