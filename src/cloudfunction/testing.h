// The in-process test harness for handler authors: calls a handler the way
// the host would, through the real adapter (newHandler) and the real
// Function::Invoke, without sockets or a second process.
//
//   cloudfunction::test::Reply reply = cloudfunction::test::Invoke(hello, R"({"key1":"a"})");
//   EXPECT_EQ(reply.Payload, R"("Hello a!")");
//   EXPECT_EQ(reply.Stdout, "key1: a\nkey2: \n");
//
// The event may be a record (any type json::Marshal writes) in place of
// JSON text, and what the handler logged comes back beside its output:
//
//   reply = cloudfunction::test::Invoke(check, Shelf{"tea", 2});
//   EXPECT_EQ(reply.Log, "test-request WARN shelf low sku=tea left=2\n");
//
// A reply can be read back into a type, or compared with the JSON expected
// by value, the difference named by its path:
//
//   auto [order, err] = reply.As<Order>();
//   EXPECT_EQ(cloudfunction::test::JsonDiff(R"({"id":7,"lines":[1,2]})", reply.Payload), "");
//
// Everything Invoke does for a real invocation happens here too: the
// Context ends at the deadline, the FunctionContext carries the facts of
// `Invocation`, the client context and the environment are decoded, and the
// environment is written into this process's environment, where it stays.
// A crash in the handler comes back as a crash report with its frames.
//
// While a call runs, file descriptor 1 is redirected to a capture, so
// everything the handler writes to standard output (by write(2), stdio or
// std::cout) lands in the reply instead of the terminal, and so do the
// lines of the handlers' logger (cloudfunction/log.h), from any thread,
// in place of standard error. Calls that capture are serialised with each
// other; set CaptureStdout and CaptureLogs to false to call a handler from
// several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/function.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/handler.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/log.h"
#include "cloudfunction/messages/messages.h"

namespace cloudfunction::test {

// The facts a host sends with an invocation. Every one has a default that
// makes a plain invocation; set the ones a test is about.
struct Invocation {
  std::string RequestId = "test-request";
  std::string TraceId;
  // The deadline: this instant when given, otherwise Timeout from the
  // moment of the call. An instant in the past gives a Context that has
  // ended already.
  std::optional<functioncontext::Instant> Deadline;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  std::string InvokedFunctionUnique;
  std::string Namespace;
  std::string FunctionName = "test-function";
  std::string FunctionVersion = "$LATEST";
  int32_t MemoryLimitInMb = 128;
  // Absent: the time from the call to the deadline, in milliseconds.
  std::optional<int32_t> TimeLimitInMs;
  // The client context as JSON text (a host sends it so); empty for none.
  std::string ClientContext;
  // The invocation's environment: EnvironmentJson as it is when it is not
  // empty (so a test can send a malformed one), otherwise Env written as a
  // JSON object when Env is not empty, otherwise none.
  std::map<std::string, std::string> Env;
  std::string EnvironmentJson;
  bool CaptureStdout = true;
  bool CaptureLogs = true;
};

// What the invocation answered, and what the handler printed meanwhile.
struct Reply {
  // The reply payload: the handler's value as JSON ("null" for none);
  // empty when the invocation failed.
  std::string Payload;
  // The error report, null on success: Message and Type for a failure; for
  // a crash also StackTrace (innermost frame first) and ShouldExit. (Should
  // Function::Invoke itself ever return an error, its report is here too.)
  std::shared_ptr<messages::InvokeResponse_Error> Error;
  // Everything written to standard output during the call, and the same
  // bytes split into the single writes that made them.
  std::string Stdout;
  std::vector<std::string> StdoutWrites;
  // The logger's lines made during the call, in order (level, request id,
  // message, fields), and the same lines as the text format writes them,
  // without their date and time:
  //   "test-request WARN shelf low sku=tea left=2\n"
  std::vector<log::Line> Logs;
  std::string Log;

  bool Ok() const { return Error == nullptr; }

  // The payload read into a T (json::Unmarshal), with the error that gave;
  // for a failed invocation, an error carrying the report's Type and
  // Message.
  template <class T>
  std::pair<T, errors::Error> As() const {
    std::pair<T, errors::Error> out{};
    if (Error != nullptr) {
      out.second = errors::New("the invocation failed: " + Error->Type + ": " + Error->Message);
    } else {
      out.second = json::Unmarshal(Payload, out.first);
    }
    return out;
  }
};

// Compares two JSON texts by value: objects regardless of key order and
// spacing, strings after their escapes are read, numbers by value. Empty
// when they are equal; otherwise the first difference (in `want`'s order,
// then keys only `got` has), as its path and both values:
//
//   $.lines[1].price: want 3, got "3"
//   $.note: want nothing, got "extra"
//
// A text that is not JSON gives "want is not JSON: ..." or "got is not
// JSON: ...".
std::string JsonDiff(std::string_view want, std::string_view got);

// The InvokeRequest that a host would send for `event` and `facts`.
messages::InvokeRequest MakeRequest(std::string_view event, const Invocation& facts = {});

// Invokes a Handler that is already built, such as one adapter shared by
// several calls so that a handler's own state carries from one to the next.
Reply InvokeHandler(const std::shared_ptr<const Handler>& handler, std::string_view event,
                    const Invocation& facts = {});

// Wraps `handler` with the adapter, exactly as Start does, and invokes it
// once with the JSON `event`. A rejected shape answers with its rejection,
// as it would under the host.
template <class H>
Reply Invoke(H&& handler, std::string_view event, const Invocation& facts = {}) {
  return InvokeHandler(newHandler(std::forward<H>(handler)), event, facts);
}

// The same with the event given as a value (a record, a container, ...),
// sent as the JSON that json::Marshal writes for it. A value that JSON
// cannot hold (a NaN) throws std::invalid_argument: the test is at fault,
// not the handler.
template <class H, class E>
requires(!std::is_convertible_v<const E&, std::string_view>) Reply
    Invoke(H&& handler, const E& event, const Invocation& facts = {}) {
  std::string payload;
  if (errors::Error err = json::Marshal(event, payload))
    throw std::invalid_argument("test harness: the event cannot be sent as JSON: " + err->Error());
  return Invoke(std::forward<H>(handler), std::string_view(payload), facts);
}

}  // namespace cloudfunction::test
