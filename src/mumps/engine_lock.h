// The MUMPS engine's process-wide lock and factorization count.
//
// One lock serialises all MUMPS work: Debian's sequential MUMPS keeps state
// in Fortran modules shared by every instance (its load and memory
// bookkeeping), and two instances factoring on two threads at once corrupt
// the heap (in dmumps_load_mem_update). The lock guards the pattern cache,
// every cached and held factorization (whose destruction runs MUMPS too),
// the token registry's numbering and the working arrays.
#pragma once

#include <cstdint>
#include <mutex>

namespace morvane::mumps {

std::mutex& engine_mutex();

// Successful MUMPS factorizations since load (atomic; no lock).
int64_t factorizations_made();
void count_factorization();

}  // namespace morvane::mumps
