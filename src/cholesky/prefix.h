// Every message of the Cholesky engine and of its calls starts with this.
#pragma once

#include "common/message.h"

namespace morvane::chol {

inline constexpr Prefix kPrefix{"morvane: "};

}  // namespace morvane::chol
