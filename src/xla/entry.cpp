#include <exception>
#include <new>
#include <string>

#include "xla/entry.h"

namespace morvane {

namespace {

std::string describe_current_exception(Prefix prefix) {
  std::string message(prefix.c_str());
  try {
    throw;
  } catch (const std::bad_alloc&) {
    message += "out of memory";
  } catch (const std::exception& e) {
    message += "unexpected failure: ";
    message += e.what();
  } catch (...) {
    message += "unexpected failure";
  }
  return message;
}

}  // namespace

XLA_FFI_Error* error_from_exception(XLA_FFI_CallFrame* frame, Prefix prefix) {
  try {
    std::string message = describe_current_exception(prefix);
    XLA_FFI_Error_Create_Args args;
    args.struct_size = XLA_FFI_Error_Create_Args_STRUCT_SIZE;
    args.extension_start = nullptr;
    args.errc = XLA_FFI_Error_Code_INTERNAL;
    args.message = message.c_str();
    return frame->api->XLA_FFI_Error_Create(&args);
  } catch (...) {
    // Not even the message could be built, so it is not built from the
    // call's prefix either: a fixed text, the same for every call.
    XLA_FFI_Error_Create_Args args;
    args.struct_size = XLA_FFI_Error_Create_Args_STRUCT_SIZE;
    args.extension_start = nullptr;
    args.errc = XLA_FFI_Error_Code_INTERNAL;
    args.message = "morvane: out of memory";
    return frame->api->XLA_FFI_Error_Create(&args);
  }
}

}  // namespace morvane
