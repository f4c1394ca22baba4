// Every message of the KLU side of the LU engine, and of the float64 LU
// calls, starts with this.
#pragma once

namespace morvane::lu {

inline constexpr const char* kPrefix = "morvane(klu): ";

}  // namespace morvane::lu
