/*
 * Refuses a result buffer with fewer elements than a call writes; a larger one passes, so 6 held
 * for 4 needed is accepted.
 */
#include "common/ffi_checks.h"

namespace morvane {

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
