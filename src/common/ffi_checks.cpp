#include "common/ffi_checks.h"

namespace morvane {

std::optional<RhsShape> rhs_shape(const F64Buffer& b, bool batched) {
  int64_t rank = rank_of(b);
  int64_t lead = batched ? 1 : 0;
  if (rank != lead + 1 && rank != lead + 2) return std::nullopt;
  RhsShape shape;
  if (batched) shape.batch = dim(b, 0);
  shape.n = dim(b, lead);
  shape.nrhs = rank == lead + 2 ? dim(b, lead + 1) : 1;
  return shape;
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
