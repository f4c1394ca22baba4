// Readers of the calls' operands and checks of their results. A matrix of
// the extension calls is Ai, Aj (int32, nnz each) and Ax of any value dtype:
// shape (nnz) for one matrix, (batch, nnz) for a batch of value sets on the
// same pattern. Right-hand sides follow the matrix: (n) or (n, k), with a
// leading batch axis when Ax has one.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/message.h"
#include "common/status.h"
#include "xla/value_buffers.h"

namespace morvane {

struct MatrixOperand {
  int64_t nnz = 0;
  int64_t batch = 1;
  bool batched = false;
  ValueType type;
};

StatusOr<MatrixOperand> read_matrix(Prefix prefix, const S32Buffer& ai, const S32Buffer& aj,
                                    const AnyBuffer& ax);

struct RhsOperand {
  RhsShape shape;
  ValueType type;
  // Doubles per item once widened (to complex when `complex`).
  int64_t item_doubles(bool complex) const { return shape.block() * (complex ? 2 : 1); }
};

// b of a value dtype shaped as the matrix's batching requires.
StatusOr<RhsOperand> read_rhs(Prefix prefix, std::string_view name, const AnyBuffer& b,
                              const MatrixOperand& m);

// INVALID_ARGUMENT "<prefix><name> must be float32, float64, complex64 or
// complex128" unless the buffer holds one of them.
Status check_value_dtype(Prefix prefix, std::string_view name, ffi::DataType dtype);

// A result must be complex exactly when the computation is; its precision
// may be either (it is narrowed or used in place).
Status check_result_kind(Prefix prefix, std::string_view name, ffi::DataType dtype,
                         bool complex);

// A result buffer that holds fewer elements than the handler writes would be
// written past its end; such calls are refused before any engine work.
Status check_result_size(Prefix prefix, std::string_view name, int64_t have, int64_t need);

template <typename R>
Status check_result(Prefix prefix, std::string_view name, const R& result, int64_t need) {
  return check_result_size(prefix, name, element_count(*result), need);
}

}  // namespace morvane
