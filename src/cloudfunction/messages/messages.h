// The records that travel between the host and the function: the argument
// and reply records of the service's two methods. Their names, field
// names, field order and field types are part of the wire format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloudfunction/record/record.h"

namespace cloudfunction::messages {

using record::Bytes;

// Has no data, but still declares an empty field list so that it describes itself as the other
// records do.
struct PingRequest {
  static constexpr auto Fields() { return record::fields(); }
};

struct PingResponse {
  static constexpr auto Fields() { return record::fields(); }
};

struct InvokeRequest_Timestamp {
  int64_t Seconds = 0;
  int64_t Nanos = 0;

  static constexpr auto Fields() {
    using T = InvokeRequest_Timestamp;
    // Each entry ties a wire name to a member pointer, so renaming the C++ member alone leaves the
    // wire name as it was.
    return record::fields(record::field("Seconds", &T::Seconds), record::field("Nanos", &T::Nanos));
  }
};

struct InvokeRequest {
  Bytes Payload;
  std::string RequestId;
  std::string TraceId;
  InvokeRequest_Timestamp Deadline;  // held by value: a request without one reads as the epoch
  std::string InvokedFunctionUnique;
  Bytes ClientContext;
  std::string Namespace;
  std::string FunctionName;
  std::string FunctionVersion;
  int32_t MemoryLimitInMb = 0;
  int32_t TimeLimitInMs = 0;
  std::string Environment;

  static constexpr auto Fields() {
    using T = InvokeRequest;
    // The list is written by hand in declaration order. A member added to the struct is not part
    // of it until it gets an entry here.
    return record::fields(
        record::field("Payload", &T::Payload), record::field("RequestId", &T::RequestId),
        record::field("TraceId", &T::TraceId), record::field("Deadline", &T::Deadline),
        record::field("InvokedFunctionUnique", &T::InvokedFunctionUnique),
        record::field("ClientContext", &T::ClientContext),
        record::field("Namespace", &T::Namespace), record::field("FunctionName", &T::FunctionName),
        record::field("FunctionVersion", &T::FunctionVersion),
        record::field("MemoryLimitInMb", &T::MemoryLimitInMb),
        record::field("TimeLimitInMs", &T::TimeLimitInMs),
        record::field("Environment", &T::Environment));
  }
};

// One frame of a stack trace, filled by formatFrame in panic.cc with the trimmed path and label.
struct InvokeResponse_Error_StackFrame {
  std::string Path;
  int32_t Line = 0;
  std::string Label;

  static constexpr auto Fields() {
    using T = InvokeResponse_Error_StackFrame;
    // Json gives the field a lower-case key for JSON, beside the capitalised record name.
    return record::fields(record::field("Path", &T::Path).Json("path"),
                          record::field("Line", &T::Line).Json("line"),
                          record::field("Label", &T::Label).Json("label"));
  }
};

struct InvokeResponse_Error {
  std::string Message;
  std::string Type;
  // Empty when no return addresses were available. The JSON type text of this field is built from
  // the outside in: "[]" for the vector, "*" for the shared_ptr, then
  // "messages.InvokeResponse_Error_StackFrame".
  std::vector<std::shared_ptr<InvokeResponse_Error_StackFrame>> StackTrace;
  bool ShouldExit = false;

  static constexpr auto Fields() {
    using T = InvokeResponse_Error;
    return record::fields(record::field("Message", &T::Message), record::field("Type", &T::Type),
                          record::field("StackTrace", &T::StackTrace),
                          record::field("ShouldExit", &T::ShouldExit));
  }
};

struct InvokeResponse {
  Bytes Payload;
  // Null by default, which differs from an error that is present with an empty Message.
  std::shared_ptr<InvokeResponse_Error> Error;

  static constexpr auto Fields() {
    using T = InvokeResponse;
    return record::fields(record::field("Payload", &T::Payload), record::field("Error", &T::Error));
  }
};

}  // namespace cloudfunction::messages
