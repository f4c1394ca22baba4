// Every message of the LU engine's KLU side, and of the float64 LU calls,
// starts with this; UMFPACK's messages start with umf::kPrefix.
#pragma once

#include "common/message.h"

namespace morvane::lu {

inline constexpr Prefix kPrefix{"morvane(klu): "};

}  // namespace morvane::lu
