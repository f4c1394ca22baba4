/*
 * Validates the operands of a call and records their sizes and types, returning nullopt on
 * success. The matrix is read first, because its batching decides which right-hand side shapes are
 * accepted. On an error the output may be partly filled.
 */
#include "common/ext_operands.h"

#include <string>

namespace morvane {

namespace {

ffi::Error invalid(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return invalid_argument(std::move(message));
}

}  // namespace

std::optional<ffi::Error> read_matrix(std::string_view prefix, const S32Buffer& ai,
                                      const S32Buffer& aj, const AnyBuffer& ax,
                                      MatrixOperand& out) {
  if (auto err = check_value_dtype(prefix, "Ax", ax.element_type())) return err;
  out.nnz = element_count(ai);
  if (element_count(aj) != out.nnz) return invalid(prefix, "Ai and Aj must have the same length");
  const int64_t rank = rank_of(ax);
  out.batched = rank == 2;
  // The rank is tested first, so dim is not asked for axis -1 of a scalar. With 5 indices, Ax of
  // shape (3, 5) gives batch 3 and shape (5) gives batch 1.
  if ((rank != 1 && rank != 2) || dim(ax, rank - 1) != out.nnz) {
    return invalid(prefix, "Ax must have shape (nnz) or (batch, nnz) with nnz the length of Ai");
  }
  out.batch = out.batched ? dim(ax, 0) : 1;
  // The dereference relies on the dtype check at the top having refused other element types.
  out.type = *value_type(ax.element_type());
  return std::nullopt;
}

std::optional<ffi::Error> read_rhs(std::string_view prefix, std::string_view name,
                                   const AnyBuffer& b, const MatrixOperand& m,
                                   RhsOperand& out) {
  if (auto err = check_value_dtype(prefix, name, b.element_type())) return err;
  auto shape = rhs_shape(b, m.batched);
  // An unbatched matrix has batch 1, so this one comparison covers both cases.
  if (!shape || shape->batch != m.batch) {
    std::string text(name);
    text += m.batched ? " must have shape (batch, n) or (batch, n, k) with Ax's batch"
                      : " must have shape (n) or (n, k)";
    return invalid(prefix, text);
  }
  out.shape = *shape;
  out.type = *value_type(b.element_type());
  return std::nullopt;
}

}  // namespace morvane
