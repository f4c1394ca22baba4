// How the extension calls settle the failure of one item of a call (one
// value set of a batch, one token): on_failure=0 ("raise") makes a matrix
// that cannot be factored the call's error; on_failure=1 ("nan") writes NaN
// into that item's results instead (and -inf for the log |det| of a singular
// matrix, its value) and goes on with the next item, so that one bad
// element of a vmapped batch spoils only its own results. Argument errors
// (indices, shapes, stale tokens) are errors whatever on_failure says. In a
// batched call an error names its item: "... (batch element k)".
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/message.h"
#include "common/status.h"

namespace morvane {

enum class OnFailure { kRaise = 0, kNan = 1 };

// The on_failure attribute: INVALID_ARGUMENT "<prefix>on_failure must be 0
// (raise) or 1 (nan)" otherwise.
inline StatusOr<OnFailure> read_on_failure(Prefix prefix, int64_t value) {
  if (value == 0 || value == 1) return static_cast<OnFailure>(value);
  return prefix.invalid("on_failure must be 0 (raise) or 1 (nan)");
}

// `s` with " (batch element k)" after its message.
inline Status in_batch_element(Status s, int64_t k) {
  const StatusCode code = s.code();
  const MatrixFailure kind = s.matrix_failure();
  std::string message = numbered(s.take_message() + " (batch element ", k, ")");
  return Status::WithCode(code, std::move(message)).about_matrix(kind);
}

class ItemFailures {
 public:
  static constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

  // `singular_answers`: a singular matrix is an answer, not a failure (the
  // log-determinant calls: sign 0, log |det| -inf), whatever on_failure says.
  ItemFailures(OnFailure mode, bool batched, bool singular_answers = false)
      : mode_(mode), batched_(batched), singular_answers_(singular_answers) {}

  // Item k of a failing call writes `per_item` doubles at data + k *
  // per_item: `unfactorable` when the matrix cannot be factored, `singular`
  // when it is singular.
  void add(double* data, int64_t per_item, double unfactorable = kNan, double singular = kNan) {
    regions_.push_back({data, per_item, unfactorable, singular});
  }

  // The outcome of item k: OK as it is, or a failure the item answers with
  // its fill values (then OK), or the call's error.
  Status settle(Status s, int64_t k) const {
    if (s.ok()) return s;
    const MatrixFailure kind = s.matrix_failure();
    const bool answered = (kind == MatrixFailure::kSingular && singular_answers_) ||
                          (kind != MatrixFailure::kNone && mode_ == OnFailure::kNan);
    if (answered) {
      fill(k, kind == MatrixFailure::kSingular);
      return Status::Ok();
    }
    return batched_ ? in_batch_element(std::move(s), k) : s;
  }

  OnFailure mode() const { return mode_; }
  bool batched() const { return batched_; }

 private:
  struct Region {
    double* data;
    int64_t per_item;
    double unfactorable;
    double singular;
  };

  void fill(int64_t k, bool singular) const {
    for (const Region& r : regions_) {
      double* first = r.data + k * r.per_item;
      for (int64_t i = 0; i < r.per_item; ++i) first[i] = singular ? r.singular : r.unfactorable;
    }
  }

  OnFailure mode_;
  bool batched_;
  bool singular_answers_;
  std::vector<Region> regions_;
};

}  // namespace morvane
