// Status and XLA FFI errors, each way. The calls report everything as a
// Status; the handler entry turns it into the call's ffi::Error once, at its
// end, and an operand that XLA fails to decode comes back as a Status.
#pragma once

#include <utility>

#include "common/status.h"
#include "xla/ffi/api/ffi.h"

namespace morvane {

inline ::xla::ffi::Error to_ffi_error(Status status) {
  if (status.ok()) return ::xla::ffi::Error::Success();
  return ::xla::ffi::Error(static_cast<::xla::ffi::ErrorCode>(status.code()),
                           status.take_message());
}

inline Status status_of(const ::xla::ffi::Error& error) {
  if (error.success()) return Status::Ok();
  return Status::WithCode(static_cast<StatusCode>(*error.errc()), error.message());
}

}  // namespace morvane
