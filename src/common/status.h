// Outcome of an engine operation, free of any XLA or Python type: the call
// handlers turn it into an XLA FFI error, the NumPy functions into exceptions.
#pragma once

#include <string>
#include <utility>

namespace morvane {

enum class StatusCode : int { kOk = 0, kInvalidArgument = 3, kInternal = 13 };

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

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  std::string&& take_message() { return std::move(message_); }

 private:
  Status(StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}

  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

}  // namespace morvane
