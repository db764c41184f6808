#include "cloudfunction/function.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "cloudfunction/crash/crash_signals.h"
#include "cloudfunction/crash/panic.h"
#include "cloudfunction/environment/environment.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/json/json.h"

namespace cloudfunction {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
static_assert(std::is_same_v<functioncontext::Clock::duration, std::chrono::nanoseconds>);

std::string_view asText(const record::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Everything of an invocation up to the recovery step: context, function
// context, client context, environment, the handler call and the reply.
// Given `toTake` (the request itself, which the caller gives up), the
// handler takes its payload; otherwise the payload is read from `req`. The
// texts are copied into the function context, whose block keeps their
// storage (and the request its own), so the copy makes no allocation once
// both have held texts of the size; for short texts it costs less than a
// swap of the two.
void invoke(const Handler& handler, const messages::InvokeRequest& req,
            messages::InvokeRequest* toTake, messages::InvokeResponse& response) {
  // Cancelled when invoke() returns or unwinds.
  functioncontext::InvocationContext invocation(deadlineInstant(req.Deadline));
  functioncontext::FunctionContext* lc = &invocation.Facts();
  lc->RequestID = req.RequestId;
  lc->InvokedFunctionUnique = req.InvokedFunctionUnique;
  lc->Namespace = req.Namespace;
  lc->FunctionName = req.FunctionName;
  lc->FunctionVersion = req.FunctionVersion;
  lc->MemoryLimitInMb = req.MemoryLimitInMb;
  lc->TimeLimitInMs = req.TimeLimitInMs;

  if (!req.ClientContext.empty()) {
    invocation.FillingExtras();
    if (errors::Error err = json::Unmarshal(asText(req.ClientContext), lc->ClientContext)) {
      response.Error = functionErrorResponse(err);
      return;
    }
  }
  if (!req.Environment.empty()) {
    invocation.FillingExtras();
    if (errors::Error err = json::Unmarshal(req.Environment, lc->Environment)) {
      response.Error = functionErrorResponse(err);
      return;
    }
    if (lc->Environment) {
      // A pair the environment refuses is skipped; the map keeps it.
      for (const auto& [name, value] : *lc->Environment) environment::Set(name, value);
    }
  }

  const functioncontext::ContextPtr& ctx = invocation.Ptr();
  errors::Error err;
  if (toTake != nullptr) {
    err = handler.InvokeInto(ctx, std::move(toTake->Payload), response.Payload);
  } else {
    std::tie(response.Payload, err) = handler.Invoke(ctx, req.Payload);
  }
  if (err) {
    response.Payload.clear();
    response.Error = functionErrorResponse(err);
  }
}

// The recovery step, for the exception in flight. Every crash gets its
// report, the null crash (`throw nullptr`) included: its Message is "<nil>".
void recover(messages::InvokeResponse& response) {
  auto report = std::make_shared<messages::InvokeResponse_Error>();
  panicInfo info = getPanicInfo();
  report->Message = std::move(info.Message);
  report->StackTrace = std::move(info.StackTrace);
  report->Type = errors::currentExceptionTypeName();
  report->ShouldExit = true;
  response.Error = std::move(report);
}

// The recovery step made safe: when describing the crash fails as well
// (out of memory, most likely), the host is still told that the process
// should exit.
void reportCrash(messages::InvokeResponse& response) {
  try {
    recover(response);
  } catch (...) {
    try {
      auto report = std::make_shared<messages::InvokeResponse_Error>();
      report->ShouldExit = true;
      response.Error = std::move(report);
    } catch (...) {
    }
  }
}

// deadlineInstant for any input: 128-bit arithmetic is exact over the whole
// range of both, and only the final instant is clamped.
[[gnu::noinline]] functioncontext::Instant anyDeadlineInstant(
    const messages::InvokeRequest_Timestamp& deadline) {
  __int128 seconds = deadline.Seconds;
  __int128 nanos = deadline.Nanos;
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    const __int128 carry = nanos / kNanosPerSecond;  // truncates towards zero
    seconds += carry;
    nanos -= carry * kNanosPerSecond;
    if (nanos < 0) {
      nanos += kNanosPerSecond;
      seconds -= 1;
    }
  }
  __int128 total = seconds * kNanosPerSecond + nanos;
  total = std::clamp<__int128>(total, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max());
  return functioncontext::Instant(std::chrono::nanoseconds(static_cast<int64_t>(total)));
}

}  // namespace

errors::Error Function::Ping(const messages::PingRequest&, messages::PingResponse&) const {
  return nullptr;
}

// The two entries below share everything but the handler's access to the
// payload; each is a frame of its own ("Function.Invoke") in crash reports.
errors::Error Function::Invoke(const messages::InvokeRequest& req,
                               messages::InvokeResponse& response) const {
  EnsureCrashStack();  // so that a stack overflow in the handler is reported
  try {
    invoke(*handler_, req, nullptr, response);
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    reportCrash(response);
  }
  return nullptr;
}

errors::Error Function::Invoke(messages::InvokeRequest&& req,
                               messages::InvokeResponse& response) const {
  EnsureCrashStack();
  try {
    invoke(*handler_, req, &req, response);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    reportCrash(response);
  }
  return nullptr;
}

std::shared_ptr<messages::InvokeResponse_Error> functionErrorResponse(
    const errors::Error& invokeError) {
  auto report = std::make_shared<messages::InvokeResponse_Error>();
  report->Type = getErrorType(invokeError);
  report->Message = invokeError->Error();
  return report;
}

functioncontext::Instant deadlineInstant(const messages::InvokeRequest_Timestamp& deadline) {
  // Mostly the nanoseconds are within a second and the instant fits the
  // clock, so 64 bits do; anything else is carried and clamped out of line.
  int64_t total;
  if (deadline.Nanos >= 0 && deadline.Nanos < kNanosPerSecond &&
      !__builtin_mul_overflow(deadline.Seconds, kNanosPerSecond, &total) &&
      !__builtin_add_overflow(total, deadline.Nanos, &total)) {
    return functioncontext::Instant(std::chrono::nanoseconds(total));
  }
  return anyDeadlineInstant(deadline);
}

}  // namespace cloudfunction
