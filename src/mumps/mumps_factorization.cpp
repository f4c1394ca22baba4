/*
 * Turns the pivot counts and scaled determinant stored with a factorization into a sign with log
 * |det A| and an inertia, without running MUMPS again.
 */
#include "mumps/mumps_factorization.h"

#include <cmath>

#include "mumps/mumps_status.h"

namespace morvane::mumps {

Status slogdet_of(const Factorization& f, double* sign, double* logabsdet) {
  if (f.singular()) return singular();
  const double re = f.info.det_mantissa[0];
  const double im = f.info.det_mantissa[1];
  const double magnitude = std::hypot(re, im);
  // Negated so that NaN is refused along with zero.
  if (!(magnitude > 0.0) || !std::isfinite(magnitude)) {
    return singular();
  }
  // MUMPS's mantissa keeps the determinant's scale in its exponent, so the
  // logarithm never overflows.
  *logabsdet = std::log(magnitude) + f.info.det_exponent * std::log(2.0);
  if (f.complex()) {
    sign[0] = re / magnitude;
    sign[1] = im / magnitude;
  } else {
    sign[0] = re > 0 ? 1.0 : -1.0;
  }
  return Status::Ok();
}

void inertia_of(const Factorization& f, int64_t n, int64_t counts[3]) {
  counts[1] = f.info.negative_pivots;
  counts[2] = f.info.null_pivots;
  // Pivots neither negative nor null are positive: n = 5 with 2 negative and 1 null leaves 2.
  counts[0] = n - counts[1] - counts[2];
}

}  // namespace morvane::mumps
