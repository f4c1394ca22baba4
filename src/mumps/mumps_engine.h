// The MUMPS engine's process-wide state and its share of the module's cache
// controls.
//
// One lock serialises all MUMPS work: Debian's sequential MUMPS keeps state
// in Fortran modules shared by every instance (its load and memory
// bookkeeping), and two instances factoring on two threads at once corrupt
// the heap. The lock guards the pattern cache, every cached and held
// factorization (whose destruction runs MUMPS too) and the working arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace morvane::mumps {

std::mutex& engine_mutex();

// Successful MUMPS factorizations since load (atomic; no lock).
int64_t factorization_count();
void count_factorization();

// Cached MUMPS patterns; takes the engine lock.
size_t pattern_count();

// Drops every pattern, cached and held factorization (freeing their MUMPS
// instances) and the working arrays; takes the engine lock.
void clear_caches();

// The version of the MUMPS library loaded (from an instance's
// VERSION_NUMBER) and the one compiled against; takes the engine lock.
std::string loaded_version();
std::string compiled_version();

}  // namespace morvane::mumps
