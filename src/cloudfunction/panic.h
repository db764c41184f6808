// Crash reports: the crash value as text and the call chain at the crash,
// trimmed to short frames.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloudfunction/messages/messages.h"

namespace cloudfunction {

using Frames = std::vector<std::shared_ptr<messages::InvokeResponse_Error_StackFrame>>;

struct panicInfo {
  std::string Message;
  Frames StackTrace;
};

// The message and stack trace of the exception in flight. Call only from
// inside a catch block.
panicInfo getPanicInfo();

// Whether the exception in flight is the null crash (`throw nullptr`).
// Call only from inside a catch block.
bool panicValueIsNull();

}  // namespace cloudfunction
