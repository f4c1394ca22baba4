// MUMPS reports the outcome of every phase in INFO(1) (negative: an error)
// and INFO(2) (its detail); these become Status messages that name the
// engine and the cause.
#pragma once

#include "common/status.h"

namespace morvane::mumps {

// INTERNAL "morvane(mumps): matrix is singular".
Status singular();
// INVALID_ARGUMENT "morvane(mumps): matrix values are not finite".
Status not_finite();

// MUMPS's "workspace too small" codes: the factorization needs more room
// than the analysis estimated (delayed pivots), and may succeed with more.
inline bool workspace_too_small(int info1) { return info1 == -8 || info1 == -9; }

// A Status for MUMPS's INFO(1) and INFO(2) after `phase` ("analysis",
// "factorization", "solve"); OK when INFO(1) >= 0 (warnings pass).
Status status_of(int info1, int info2, const char* phase);

}  // namespace morvane::mumps
