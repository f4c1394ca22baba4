// Operands shared by the extension calls. A matrix is Ai, Aj (int32, nnz
// each) and Ax of any value dtype: shape (nnz) for one matrix, (batch, nnz)
// for a batch of value sets on the same pattern. Right-hand sides follow the
// matrix: (n) or (n, k), with a leading batch axis when Ax has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/value_buffers.h"

namespace morvane {

struct MatrixOperand {
  int64_t nnz = 0;
  int64_t batch = 1;
  bool batched = false;
  ValueType type;
};

std::optional<ffi::Error> read_matrix(std::string_view prefix, const S32Buffer& ai,
                                      const S32Buffer& aj, const AnyBuffer& ax,
                                      MatrixOperand& out);

struct RhsOperand {
  RhsShape shape;
  ValueType type;
  // Doubles per item once widened (to complex when `complex`).
  int64_t item_doubles(bool complex) const { return shape.block() * (complex ? 2 : 1); }
};

// b of a value dtype shaped as the matrix's batching requires.
std::optional<ffi::Error> read_rhs(std::string_view prefix, std::string_view name,
                                   const AnyBuffer& b, const MatrixOperand& m,
                                   RhsOperand& out);

}  // namespace morvane
