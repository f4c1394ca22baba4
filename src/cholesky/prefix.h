// Every message of the Cholesky engine and its calls starts with this.
#pragma once

namespace morvane::chol {

inline constexpr const char* kPrefix = "morvane: ";

}  // namespace morvane::chol
