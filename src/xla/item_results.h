// Where a batched call's items write their results, narrowed into
// single-precision buffers at finish(), and what an item answered by its
// fill values (see ItemFailures) writes there.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>

#include "common/message.h"
#include "common/status.h"
#include "xla/item_failures.h"
#include "xla/operands.h"
#include "xla/value_buffers.h"

namespace morvane {

// A block of `step` doubles per item (a solution, an inverse's entries): NaN
// for a failing item.
class ItemResult {
 public:
  ItemResult(AnyResult result, int64_t step, ItemFailures& failures)
      : out_(result), step_(step) {
    failures.add(out_.data(), step);
  }
  double* item(int64_t k) { return out_.data() + k * step_; }
  // Narrows `batch` items into a single-precision result and passes on `s`.
  Status finish(int64_t batch, Status s) {
    out_.finish(batch * step_);
    return s;
  }

 private:
  ResultDoubles out_;
  int64_t step_;
};

// A determinant: sign, in the computation's kind (a complex matrix has a
// complex sign), and log |det A|, real, one of each per item. A singular
// matrix's determinant is 0: a failing item gives sign 0 and log |det A| =
// -inf when its matrix is singular, NaN when it cannot be factored at all.
//
// sign complex exactly when `complex`, log |det A| real, `batch` of each.
inline Status check_determinant_results(Prefix prefix, const AnyResult& sign,
                                        const AnyResult& logabsdet, bool complex,
                                        int64_t batch) {
  MORVANE_RETURN_IF_ERROR(check_result_kind(prefix, "sign", sign->element_type(), complex));
  MORVANE_RETURN_IF_ERROR(
      check_result_kind(prefix, "logabsdet", logabsdet->element_type(), false));
  MORVANE_RETURN_IF_ERROR(check_result(prefix, "sign", sign, batch));
  return check_result(prefix, "logabsdet", logabsdet, batch);
}

// A token call's, read before any token is resolved: sign of any value
// dtype, whose kind each factor is checked against once resolved. Returns
// whether sign is complex.
inline StatusOr<bool> read_token_determinant_results(Prefix prefix, const AnyResult& sign,
                                                     const AnyResult& logabsdet, int64_t batch) {
  MORVANE_RETURN_IF_ERROR(check_value_dtype(prefix, "result sign", sign->element_type()));
  const bool complex = value_type(sign->element_type())->complex;
  MORVANE_RETURN_IF_ERROR(check_determinant_results(prefix, sign, logabsdet, complex, batch));
  return complex;
}

class DeterminantResults {
 public:
  DeterminantResults(AnyResult sign, AnyResult logabsdet, bool complex, ItemFailures& failures)
      : sign_(sign), log_(logabsdet), width_(complex ? 2 : 1) {
    failures.add(sign_.data(), width_, ItemFailures::kNan, 0.0);
    failures.add(log_.data(), 1, ItemFailures::kNan, -std::numeric_limits<double>::infinity());
  }

  double* sign(int64_t k) { return sign_.data() + k * width_; }
  double* logabsdet(int64_t k) { return log_.data() + k; }
  // Narrows `batch` items into single-precision results and passes on `s`.
  Status finish(int64_t batch, Status s) {
    sign_.finish(batch * width_);
    log_.finish(batch);
    return s;
  }

 private:
  ResultDoubles sign_, log_;
  int64_t width_;
};

}  // namespace morvane
