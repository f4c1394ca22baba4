// Every message of UMFPACK's side of the LU engine starts with this.
#pragma once

#include "common/message.h"

namespace morvane::umf {

inline constexpr Prefix kPrefix{"morvane(umfpack): "};

}  // namespace morvane::umf
