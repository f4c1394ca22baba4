// Outcome of an engine operation, free of any XLA or Python type: the call
// handlers turn it into an XLA FFI error (xla/errors.h), the NumPy functions
// into exceptions. Every failure inside the native layers travels as a
// Status, or as a StatusOr<T> where a value comes back on success.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace morvane {

// The values are XLA's (and absl's) error codes, so that a code passes
// through unchanged in either direction.
enum class StatusCode : int { kOk = 0, kInvalidArgument = 3, kInternal = 13 };

// What a failure says about the matrix, for the extension calls that can
// answer a matrix the engine cannot factor with NaN results instead of an
// error (on_failure): nothing (an argument error, a stale token, an engine
// out of memory: always an error), a matrix that cannot be factored (not
// positive definite, values not finite), or a singular one, whose
// log-determinant is -inf.
enum class MatrixFailure : int { kNone = 0, kUnfactorable = 1, kSingular = 2 };

class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Invalid(std::string message) {
    return Status(StatusCode::kInvalidArgument, std::move(message));
  }
  static Status Internal(std::string message) {
    return Status(StatusCode::kInternal, std::move(message));
  }
  // Any other code, as XLA reports it for an operand it cannot decode.
  static Status WithCode(StatusCode code, std::string message) {
    return Status(code, std::move(message));
  }

  // This failure, marked as saying `kind` about the matrix.
  Status about_matrix(MatrixFailure kind) && {
    matrix_ = kind;
    return std::move(*this);
  }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  MatrixFailure matrix_failure() const { return matrix_; }
  const std::string& message() const { return message_; }
  std::string&& take_message() { return std::move(message_); }

 private:
  Status(StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}

  StatusCode code_ = StatusCode::kOk;
  std::string message_;
  MatrixFailure matrix_ = MatrixFailure::kNone;
};

// A value, or the Status of the failure that kept it from being made.
template <typename T>
class StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}
  // `status` is a failure: an Ok one would claim a value that is not there.
  StatusOr(Status status) : status_(std::move(status)) { assert(!status_.ok()); }

  bool ok() const { return status_.ok(); }
  const Status& status() const& { return status_; }
  Status status() && { return std::move(status_); }

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace morvane

// Returns the Status of `expr` from the enclosing function when it failed.
#define MORVANE_RETURN_IF_ERROR(expr)                 \
  do {                                                \
    ::morvane::Status morvane_status_ = (expr);       \
    if (!morvane_status_.ok()) return morvane_status_; \
  } while (0)

// Declares `lhs` from the value of the StatusOr `expr`, or returns its
// Status from the enclosing function when it failed:
//   MORVANE_ASSIGN_OR_RETURN(CholPattern* p, lookup_pattern(coo));
#define MORVANE_ASSIGN_OR_RETURN(lhs, expr) \
  MORVANE_ASSIGN_OR_RETURN_(MORVANE_STATUS_CONCAT_(morvane_statusor_, __LINE__), lhs, expr)
#define MORVANE_ASSIGN_OR_RETURN_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).status();  \
  lhs = std::move(*tmp)
#define MORVANE_STATUS_CONCAT_(a, b) MORVANE_STATUS_CONCAT_INNER_(a, b)
#define MORVANE_STATUS_CONCAT_INNER_(a, b) a##b
