// What the rest of the module needs from the MUMPS engine: its share of the
// cache controls and its version. Each function takes the engine lock
// itself (except the count, an atomic read); callers hold no other engine's
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane::mumps {

// Successful MUMPS factorizations since load.
int64_t factorization_count();

// Number of cached MUMPS patterns.
size_t pattern_count();

// The extension calls' held factors (mumps/mumps_tokens.h): their capacity
// (lowering it evicts now) and how many are held.
void set_held_factor_capacity(size_t capacity);
size_t held_factor_count();

// Drops every pattern, cached and held factorization (freeing their MUMPS
// instances) and the working arrays; every LDL token issued so far goes
// stale.
void clear_caches();

// The version of the MUMPS library loaded (an instance's VERSION_NUMBER;
// "unknown" if none can start) and the one compiled against.
std::string loaded_version();
std::string compiled_version();

}  // namespace morvane::mumps
