// Invoke served on a connection, call after call: a call's records, its
// contexts and its reply's bytes are kept for the next call, and nothing of
// one call may show in the next.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloudfunction/function_service.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/handler.h"
#include "cloudfunction/rpc/connection.h"
#include "cloudfunction/rpc/host.h"

namespace cf = cloudfunction;
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace messages = cloudfunction::messages;
namespace rpc = cloudfunction::rpc;

namespace {

// Covers a text, a list and an optional value, the last of which can tell an absent field from a
// present one.
struct Event {
  std::string Name;
  std::vector<int> List;
  std::optional<std::string> Note;
  CLOUDFUNCTION_FIELDS(Event, Name, List, Note)
};

// Everything the handler saw.
struct Seen {
  functioncontext::FunctionContext Facts;
  int64_t Deadline = 0;
  Event Got;
  CLOUDFUNCTION_FIELDS(Seen, Facts, Deadline, Got)
};

// Sends back the context's facts, the deadline and the decoded event, so that anything left over
// from an earlier call would appear in the payload and differ from the fresh reply.
std::pair<Seen, errors::Error> echo(const functioncontext::ContextPtr& ctx, const Event& event) {
  if (event.Name == "fail") return {{}, errors::New("asked to fail")};
  Seen seen{*functioncontext::FromContext(*ctx), ctx->Deadline().first.time_since_epoch().count(),
            event};
  return {std::move(seen), nullptr};
}

cf::record::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Requests that differ in every field a request may carry or leave out.
std::vector<messages::InvokeRequest> requests() {
  std::vector<messages::InvokeRequest> out;
  // Sets the payload and a default deadline before calling fill, so a request can still replace
  // either of them.
  auto add = [&](std::string_view payload, auto fill) {
    messages::InvokeRequest req;
    req.Payload = bytes(payload);
    req.Deadline.Seconds = 4102444800;  // 2100: far ahead
    fill(req);
    out.push_back(std::move(req));
  };
  // Fills every field with values, mostly long texts, so that the bare request after it would
  // reveal whatever was not cleared.
  add(R"({"Name":"every field","List":[1,2,3],"Note":"n"})", [](messages::InvokeRequest& r) {
    r.RequestId = "a request id longer than a short text's room";
    r.InvokedFunctionUnique = "arn:function:every-field-of-the-request:1";
    r.ClientContext = bytes(R"({"Client":{"installation_id":"i"},"env":{"a":"b"},"custom":{}})");
    r.Namespace = "namespace";
    r.FunctionName = "a function name longer than sixteen";
    r.FunctionVersion = "$LATEST";
    r.MemoryLimitInMb = 512;
    r.TimeLimitInMs = 3000;
    r.Environment = R"({"CF_SERVED_INVOKE_TEST":"set"})";
    r.Deadline.Nanos = 123;
  });
  add(R"({})", [](messages::InvokeRequest&) {});
  add(R"({"Name":"short"})", [](messages::InvokeRequest& r) { r.RequestId = "r2"; });
  add(R"({"Name":"fail"})",
      [](messages::InvokeRequest& r) { r.RequestId = "failing request id!"; });
  // Cut off in the middle of the object, so the event cannot be decoded and the handler is not
  // reached.
  add(R"({"Name":)", [](messages::InvokeRequest& r) { r.FunctionName = "bad event"; });
  add(R"({"Name":"only the client context"})", [](messages::InvokeRequest& r) {
    r.ClientContext = bytes(R"({"Client":{"app_title":"t"}})");
  });
  add(R"({"Name":"bad client context"})",
      [](messages::InvokeRequest& r) { r.ClientContext = bytes("{"); });
  // A name of 40000 characters makes both request and reply large; the short calls that follow
  // must not show its remaining bytes.
  std::string large = R"({"Name":")" + std::string(40000, 'x') + R"(","List":[7]})";
  add(large, [](messages::InvokeRequest& r) { r.TimeLimitInMs = 1; });
  // Replaces the default deadline with one second after the epoch, long past. The empty list is
  // present here, unlike in the requests that leave List out.
  add(R"({"List":[]})", [](messages::InvokeRequest& r) { r.Deadline.Seconds = 1; });
  return out;
}

std::string text(const cf::record::Bytes& b) { return {b.begin(), b.end()}; }

// The reply of a fresh call with fresh records, in this process.
messages::InvokeResponse freshReply(const cf::Function& function,
                                    const messages::InvokeRequest& req) {
  // Starts from an empty response, with no connection involved, which makes it the standard that
  // served replies are compared with.
  messages::InvokeResponse reply;
  EXPECT_FALSE(function.Invoke(req, reply));
  return reply;
}

TEST(ServedInvoke, EachCallOnOneConnectionAnswersAsAFreshCallDoes) {
  // The same Function serves the connection and the fresh calls, so a difference between replies
  // points to the state kept by the connection.
  auto function = std::make_shared<const cf::Function>(cf::newHandler(echo));
  rpc::RpcServer server;
  ASSERT_FALSE(server.Register(function));
  int fds[2];
  // Two connected ends within the process: fds[0] is served, fds[1] makes the calls.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  rpc::HostConnection host(fds[1]);
  // The async policy forces a thread of its own. Left deferred, Serve would not start until get(),
  // and the first call would wait without an answer.
  auto served = std::async(std::launch::async,
                           [&server, fd = fds[0]] { rpc::RpcConnection::Serve(server, fd); });

  std::vector<messages::InvokeRequest> table = requests();
  // Each request after every other: forwards, then backwards.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < table.size(); ++i) order.push_back(i);
  // The index is unsigned, so it is compared before being lowered, which ends the loop after 0.
  // The last request runs twice in a row at the turn, which also covers a repeat.
  for (std::size_t i = table.size(); i-- > 0;) order.push_back(i);
  uint64_t seq = 0;
  // A failed assertion leaves the lambda, so the connection still ends.
  [&] {
    for (std::size_t i : order) {
      SCOPED_TRACE("request " + std::to_string(i));
      const messages::InvokeRequest& req = table[i];
      rpc::Request header;
      header.ServiceMethod = "Function.Invoke";
      header.Seq = ++seq;
      // Both are new for each call, so nothing on the caller's side can carry a value over.
      rpc::Response answer;
      messages::InvokeResponse reply;
      ASSERT_FALSE(host.Call(header, req, answer, reply));
      // Empty even for requests that fail: this field is for the transport, while errors of the
      // handler or the event travel in reply.Error.
      EXPECT_EQ(answer.Error, "");
      messages::InvokeResponse want = freshReply(*function, req);
      EXPECT_EQ(text(reply.Payload), text(want.Payload));
      // Requires both errors to be set or both null, which makes the dereferences below valid.
      ASSERT_EQ(reply.Error != nullptr, want.Error != nullptr);
      if (want.Error) {
        EXPECT_EQ(reply.Error->Message, want.Error->Message);
        EXPECT_EQ(reply.Error->Type, want.Error->Type);
        EXPECT_EQ(reply.Error->ShouldExit, want.Error->ShouldExit);
      }
    }
  }();
  ::shutdown(fds[1], SHUT_WR);
  // Waits for Serve to return once the shutdown above has ended its input, and passes on an
  // exception if it left with one. The server must not be destroyed before that.
  served.get();
}

}  // namespace
