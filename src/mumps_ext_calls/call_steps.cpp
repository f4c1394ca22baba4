/*
 * Narrows the 64-bit inertia counts of a real factorization to int32, and refuses a complex one
 * before anything is written to `counts`.
 */
#include "mumps_ext_calls/call_steps.h"

namespace morvane::mumps_ext {

Status no_complex_inertia() { return kPrefix.invalid("a complex symmetric matrix has no inertia"); }

Status write_inertia(const mumps::Factorization& f, int64_t n, int32_t* counts) {
  if (f.complex()) return no_complex_inertia();
  int64_t wide[3];
  mumps::inertia_of(f, n, wide);
  for (int i = 0; i < 3; ++i) counts[i] = static_cast<int32_t>(wide[i]);
  return Status::Ok();
}

}  // namespace morvane::mumps_ext
