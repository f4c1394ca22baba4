// Every message of the MUMPS engine starts with this; the LDL^T calls'
// argument checks start with mumps_ext::kPrefix.
#pragma once

#include "common/message.h"

namespace morvane::mumps {

inline constexpr Prefix kPrefix{"morvane(mumps): "};

}  // namespace morvane::mumps
