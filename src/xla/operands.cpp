#include "xla/operands.h"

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
  if ((rank != 1 && rank != 2) || dim(ax, rank - 1) != out.nnz) {
    return invalid(prefix, "Ax must have shape (nnz) or (batch, nnz) with nnz the length of Ai");
  }
  out.batch = out.batched ? dim(ax, 0) : 1;
  out.type = *value_type(ax.element_type());
  return std::nullopt;
}

std::optional<ffi::Error> read_rhs(std::string_view prefix, std::string_view name,
                                   const AnyBuffer& b, const MatrixOperand& m,
                                   RhsOperand& out) {
  if (auto err = check_value_dtype(prefix, name, b.element_type())) return err;
  auto shape = rhs_shape(b, m.batched);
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

std::optional<ffi::Error> check_value_dtype(std::string_view prefix,
                                            std::string_view name,
                                            ffi::DataType dtype) {
  if (value_type(dtype)) return std::nullopt;
  std::string message(prefix);
  message += name;
  message += " must be float32, float64, complex64 or complex128";
  return invalid_argument(std::move(message));
}

std::optional<ffi::Error> check_result_kind(std::string_view prefix,
                                            std::string_view name,
                                            ffi::DataType dtype, bool complex) {
  auto type = value_type(dtype);
  if (type && type->complex == complex) return std::nullopt;
  std::string message(prefix);
  message += "result ";
  message += name;
  message += complex ? " must be complex64 or complex128" : " must be float32 or float64";
  return invalid_argument(std::move(message));
}

std::optional<ffi::Error> check_result_size(std::string_view prefix,
                                            std::string_view name,
                                            int64_t have, int64_t need) {
  if (have >= need) return std::nullopt;
  std::string message(prefix);
  message += "result ";
  message += name;
  message += " holds ";
  message += std::to_string(have);
  message += " elements but ";
  message += std::to_string(need);
  message += " are written";
  return invalid_argument(std::move(message));
}

}  // namespace morvane
