/*
 * Drives Function::Invoke, Function::Ping and deadlineInstant directly, with hand-built requests
 * and handler doubles in place of a real handler. A typical test builds a request due at some span
 * from now, changes the fields it is about, and passes it through the invoke helper, which checks
 * that the call itself reports no error. Failures of the handler or of decoding are then looked
 * for in response.Error, and what the handler saw is read from the double. Variables named in a
 * request are set in the process environment and outlive the invocation, so tests that check them
 * there use names of their own. Contexts are inspected both during the call and after it, because
 * their state differs between the two.
 */
#include "cloudfunction/function.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloudfunction/environment/environment.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/text/format.h"

// The runtime's components, by their short names.
namespace environment = cloudfunction::environment;
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace messages = cloudfunction::messages;
namespace record = cloudfunction::record;
namespace text = cloudfunction::text;

namespace cloudfunction {
namespace {

using namespace std::chrono_literals;
using functioncontext::Clock;
using functioncontext::ContextPtr;
using functioncontext::FunctionContext;
using functioncontext::Instant;
using messages::InvokeRequest;
using messages::InvokeResponse;
using record::Bytes;

using Result = std::pair<Bytes, errors::Error>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A handler double: runs `body` and keeps what it was given, the context
// included, so a test can look at it after Invoke has returned.
class recordingHandler final : public Handler {
 public:
  using Body = std::function<Result(const ContextPtr&, const Bytes&)>;
  explicit recordingHandler(Body body) : body_(std::move(body)) {}

  // Everything is recorded before the body runs, so a body that throws still leaves a full record
  // behind. The counter and fields are written without a lock, so one double serves one invocation
  // at a time.
  Result Invoke(const ContextPtr& ctx, const Bytes& payload) const override {
    ++calls;
    kept = ctx;
    // Held by shared pointer, so the facts can still be read after the invocation is over.
    lc = functioncontext::FromContext(*ctx);
    // Taken while the call is running; tests compare it with kept->Err(), which is asked again
    // after Invoke has returned.
    errDuringCall = ctx->Err();
    seenPayload = payload;
    return body_(ctx, payload);
  }

  // The recorded fields are mutable because Invoke is const in the Handler interface.
  mutable int calls = 0;
  mutable ContextPtr kept;
  mutable std::shared_ptr<const FunctionContext> lc;
  mutable errors::Error errDuringCall;
  mutable Bytes seenPayload;

 private:
  Body body_;
};

Result reply(std::string_view payload) { return {bytes(payload), nullptr}; }

// Splits the clock's tick count into whole seconds and the rest, reading ticks as nanoseconds:
// 1'700'000'000'000'000'123 becomes {1'700'000'000, 123}. This relies on system_clock ticking in
// nanoseconds. Division truncates towards zero, so an instant before the epoch gives parts that
// are zero or negative.
messages::InvokeRequest_Timestamp timestampOf(Instant at) {
  auto ns = at.time_since_epoch().count();
  return {ns / 1'000'000'000, ns % 1'000'000'000};
}

// A negative span gives a deadline that has already passed. The tests that want a living context
// use an hour, far longer than they run.
InvokeRequest requestDueIn(std::chrono::nanoseconds span) {
  InvokeRequest req;
  req.Payload = bytes(R"({"key1":"v1"})");
  req.Deadline = timestampOf(Clock::now() + span);
  return req;
}

// Runs Invoke, which must answer with a null result on every path.
InvokeResponse invoke(const Function& function, const InvokeRequest& req) {
  InvokeResponse response;
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
  // cannot be used in a function that returns one.
  EXPECT_EQ(function.Invoke(req, response), nullptr);
  return response;
}

// Gives a null error a text of its own, so a comparison with an expected reason fails readably
// instead of dereferencing null.
std::string reason(const errors::Error& err) { return err ? err->Error() : "<none>"; }

// An error type of the function's own, in a namespace.
struct quotaError final : errors::ErrorValue {
  std::string Error() const override { return "quota exhausted"; }
};

// The expected error report of one table row. The message counts as a prefix when the type is
// UnmarshalTypeError, and must match in full for other types.
struct ReportWant {
  std::string type;
  std::string message;  // a prefix for mismatch messages, exact otherwise
  bool shouldExit;
};

TEST(Invoke, ReplyOnEachPath) {
  struct Case {
    std::string name;
    std::string clientContext;
    std::function<Result()> body;  // null: not expected to be called
    // Whether the handler must be reached. Rows that fail while the request is being decoded
    // expect no call.
    bool called;
    // Whether the request's variable must be set afterwards. It is expected even when the handler
    // fails or throws, since the environment is applied before the call.
    bool envApplied;
    std::string payload;
    std::optional<ReportWant> error;
    bool badEnvironment = false;
  };
  // An error returned by the handler or raised by decoding is expected with ShouldExit false,
  // while anything thrown out of the handler is expected with ShouldExit true. The thrown values
  // differ in kind (a string, a standard exception, an error value, null) because the reported
  // type and message are derived differently for each.
  const Case cases[] = {
      {"success", "", [] { return reply("\"hi\""); }, true, true, "\"hi\"", std::nullopt},
      {"empty reply", "", [] { return reply(""); }, true, true, "", std::nullopt},
      {"handler error drops the payload", "",
       [] {
         return Result{bytes("\"dropped\""), errors::New("bad input")};
       },
       true, true, "", ReportWant{"errorString", "bad input", false}},
      {"handler error of its own type", "",
       [] {
         // The type is declared inside namespaces, yet the report is expected to carry the bare
         // name quotaError.
         return Result{{}, std::make_shared<const quotaError>()};
       },
       true, true, "", ReportWant{"quotaError", "quota exhausted", false}},
      {"client context malformed", "{", nullptr, false, false, "",
       ReportWant{"SyntaxError", "unexpected end of JSON input", false}},
      {"client context mismatched", R"({"Client":{"app_title":5}})", nullptr, false, false, "",
       ReportWant{"UnmarshalTypeError", "json: cannot unmarshal number", false}},
      {"environment mismatched", "", nullptr, false, false, "",
       ReportWant{"UnmarshalTypeError", "json: cannot unmarshal number", false}, true},
      {"crash with a text", "", []() -> Result { throw std::string("boom"); }, true, true, "",
       ReportWant{"string", "boom", true}},
      {"crash with an exception", "", []() -> Result { throw std::runtime_error("it broke"); },
       true, true, "", ReportWant{"runtime_error", "it broke", true}},
      {"crash with an error value", "", []() -> Result { throw errors::New("thrown error"); }, true,
       true, "", ReportWant{"errorString", "thrown error", true}},
      {"crash with null", "", []() -> Result { throw nullptr; }, true, true, "",
       ReportWant{"", "<nil>", true}},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The process environment is shared by the rows, so each row sets a variable of its own,
    // starting with CF_FUNCTION_TEST_PATH_0. With one common name, a row that sets it would break
    // the later rows that expect it unset.
    const std::string var = "CF_FUNCTION_TEST_PATH_" + std::to_string(row++);
    // An empty body would throw std::bad_function_call if it were reached. The double counts the
    // call before running the body, so the check of calls below still exposes it.
    auto handler = std::make_shared<recordingHandler>(
        [&](const ContextPtr&, const Bytes&) { return c.body(); });
    Function function(handler);
    InvokeRequest req = requestDueIn(1h);
    req.ClientContext = bytes(c.clientContext);
    // The mismatched value comes after the good pair: decoding goes on past
    // it, yet nothing may be set.
    req.Environment =
        c.badEnvironment ? R"({")" + var + R"(":"set","N":2})" : R"({")" + var + R"(":"set"})";

    InvokeResponse response = invoke(function, req);

    EXPECT_EQ(handler->calls, c.called ? 1 : 0);
    // Get returns an optional, which tells a variable that was not set from one set to the empty
    // text.
    EXPECT_EQ(environment::Get(var),
              c.envApplied ? std::optional<std::string>("set") : std::nullopt);
    EXPECT_EQ(str(response.Payload), c.payload);
    if (!c.error) {
      EXPECT_EQ(response.Error, nullptr);
    } else if (!response.Error) {
      // Recorded without leaving the test, so the remaining rows still run; the branch also keeps
      // the checks below from dereferencing a null report.
      ADD_FAILURE() << "no error report";
    } else {
      EXPECT_EQ(response.Error->Type, c.error->type);
      if (c.error->type == "UnmarshalTypeError") {
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // message begins with the expected text.
        EXPECT_EQ(response.Error->Message.rfind(c.error->message, 0), 0u)
            << response.Error->Message;
      } else {
        EXPECT_EQ(response.Error->Message, c.error->message);
      }
      EXPECT_EQ(response.Error->ShouldExit, c.error->shouldExit);
      // The stack trace must be empty for ordinary errors; for crashes nothing is asserted about
      // it.
      if (!c.error->shouldExit) {
        EXPECT_TRUE(response.Error->StackTrace.empty());
      }
    }
    // When the handler was not called, kept is still null and there is nothing recorded to
    // compare.
    if (c.called) {
      EXPECT_EQ(str(handler->seenPayload), str(req.Payload));
      EXPECT_EQ(handler->errDuringCall, nullptr);
      // The cancel operation ran on the way out, whichever way that was.
      EXPECT_EQ(reason(handler->kept->Err()), "context canceled");
    }
  }
}

// Each case gets its own variable names, so the cases (and repeated runs
// in one process) do not see each other's variables.
class InvokeEnvironment : public testing::Test {
 protected:
  // Builds a name from the running test's name, for example
  // CF_FUNCTION_TEST_NullMemberSetsTheEmptyText_A for the suffix A. It must be called while a test
  // is running, because GoogleTest has no current test info outside one.
  std::string name(const std::string& suffix) {
    return "CF_FUNCTION_TEST_" +
           std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           suffix;
  }

  InvokeResponse run(const std::string& environment) {
    InvokeRequest req = requestDueIn(1h);
    req.Environment = environment;
    return invoke(function_, req);
  }

  // Must stay declared before function_, whose initializer uses it: members are initialized in
  // order of declaration. GoogleTest builds a new fixture for each test, so calls starts at 0
  // every time.
  std::shared_ptr<recordingHandler> handler_ = std::make_shared<recordingHandler>(
      [](const ContextPtr&, const Bytes&) { return reply("null"); });
  Function function_{handler_};
};

TEST_F(InvokeEnvironment, OneSpaceIsASyntaxError) {
  // Blank text is not the same as no text: a space is handed to the JSON decoder and refused,
  // whereas the empty string in the next test is accepted.
  InvokeResponse response = run(" ");
  EXPECT_EQ(handler_->calls, 0);
  ASSERT_NE(response.Error, nullptr);
  EXPECT_EQ(response.Error->Type, "SyntaxError");
  EXPECT_EQ(response.Error->Message, "unexpected end of JSON input");
  EXPECT_FALSE(response.Error->ShouldExit);
}

TEST_F(InvokeEnvironment, NullOrNoneSetsNothing) {
  for (std::string environment : {"null", ""}) {
    SCOPED_TRACE(environment);
    InvokeResponse response = run(environment);
    EXPECT_EQ(response.Error, nullptr);
    ASSERT_NE(handler_->lc, nullptr);
    EXPECT_FALSE(handler_->lc->Environment.has_value());
  }
  // Both documents go through the same fixture, so the count adds up to 2.
  EXPECT_EQ(handler_->calls, 2);
}

TEST_F(InvokeEnvironment, NullMemberSetsTheEmptyText) {
  const std::string a = name("A"), b = name("B");
  InvokeResponse response = run(R"({")" + a + R"(":"1",")" + b + R"(":null})");
  EXPECT_EQ(response.Error, nullptr);
  EXPECT_EQ(environment::Get(a), "1");
  // A null member is set to the empty text rather than skipped, so the result must be an empty
  // string and not nullopt.
  EXPECT_EQ(environment::Get(b), "");
  ASSERT_NE(handler_->lc, nullptr);
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(handler_->lc->Environment, (Map{{a, "1"}, {b, ""}}));
}

// Three pairs cannot become process variables: one with an empty name, one with '=' in its name
// and one with a zero byte in its value. They must cause no error report and must not stop the
// good pair from being set, and the handler's map still shows all four.
TEST_F(InvokeEnvironment, RefusedPairsAreSkippedSilentlyAndKeptInTheMap) {
  const std::string good = name("GOOD"), withEquals = name("E=Q"), zeroValue = name("ZERO");
  InvokeResponse response = run(R"({"":"x",")" + good + R"(":"3",")" + withEquals + R"(":"4",")" +
                                zeroValue + R"(":"a\u0000b"})");
  EXPECT_EQ(response.Error, nullptr);
  EXPECT_EQ(str(response.Payload), "null");
  EXPECT_EQ(environment::Get(good), "3");
  // Guards against the name ending in E=Q being split at its '=', which would set a variable
  // ending in E to "Q=4".
  EXPECT_EQ(environment::Get(name("E")), std::nullopt);
  EXPECT_EQ(environment::Get(zeroValue), std::nullopt);
  ASSERT_NE(handler_->lc, nullptr);
  ASSERT_TRUE(handler_->lc->Environment.has_value());
  using Map = std::map<std::string, std::string>;
  // The length 3 is passed explicitly because building the string from a plain literal would stop
  // at the zero byte and give "a".
  EXPECT_EQ(*handler_->lc->Environment,
            (Map{{"", "x"}, {good, "3"}, {withEquals, "4"}, {zeroValue, std::string("a\0b", 3)}}));
}

TEST_F(InvokeEnvironment, VariablesStaySetForLaterInvocations) {
  const std::string first = name("FIRST"), second = name("SECOND");
  run(R"({")" + first + R"(":"one"})");
  std::optional<std::string> seenInSecond;
  // Reads the first variable from inside the second invocation, whose own request does not mention
  // it.
  auto reader = std::make_shared<recordingHandler>([&](const ContextPtr&, const Bytes&) {
    seenInSecond = environment::Get(first);
    return reply("null");
  });
  InvokeRequest req = requestDueIn(1h);
  req.Environment = R"({")" + second + R"(":"two"})";
  invoke(Function(reader), req);
  EXPECT_EQ(seenInSecond, "one");
  EXPECT_EQ(environment::Get(first), "one");
  EXPECT_EQ(environment::Get(second), "two");
}

TEST(InvokeContext, DeadlineAlreadyPassedStillCallsTheHandlerWithAnEndedContext) {
  bool firedInCall = false;
  auto handler = std::make_shared<recordingHandler>([&](const ContextPtr& ctx, const Bytes&) {
    firedInCall = ctx->Done().Fired();
    return reply("1");
  });
  InvokeRequest req = requestDueIn(-1s);
  InvokeResponse response = invoke(Function(handler), req);
  EXPECT_EQ(handler->calls, 1);
  EXPECT_TRUE(firedInCall);
  EXPECT_EQ(reason(handler->errDuringCall), "context deadline exceeded");
  // The cancel that follows the call does not replace the reason: a context that ended by its
  // deadline keeps saying so.
  EXPECT_EQ(reason(handler->kept->Err()), "context deadline exceeded");
  EXPECT_EQ(str(response.Payload), "1");
  EXPECT_EQ(response.Error, nullptr);
}

TEST(InvokeContext, LivesDuringTheCallAndIsCanceledAfterIt) {
  std::pair<Instant, bool> deadlineInCall;
  auto handler = std::make_shared<recordingHandler>([&](const ContextPtr& ctx, const Bytes&) {
    deadlineInCall = ctx->Deadline();
    return reply("1");
  });
  InvokeRequest req = requestDueIn(1h);
  // Nanos outside [0, 1e9) is carried into the seconds.
  req.Deadline.Seconds += 1;
  // Together with the added second this names the same instant in another form: {1'700'000'000,
  // 123} becomes {1'700'000'001, -999'999'877}.
  req.Deadline.Nanos -= 1'000'000'000;
  invoke(Function(handler), req);
  EXPECT_EQ(handler->errDuringCall, nullptr);
  EXPECT_TRUE(deadlineInCall.second);
  // Checks that the context carries the converted deadline; the conversion itself is checked with
  // fixed numbers in the DeadlineInstant test.
  EXPECT_EQ(deadlineInCall.first, deadlineInstant(req.Deadline));
  // Kept past its invocation: ended, and still usable.
  EXPECT_TRUE(handler->kept->Done().Fired());
  EXPECT_EQ(reason(handler->kept->Err()), "context canceled");
}

// Keeps only contexts derived from the one it is given, not that one.
class derivingHandler final : public Handler {
 public:
  Result Invoke(const ContextPtr& ctx, const Bytes&) const override {
    // An hour from now is later than the request's own deadline, which was computed earlier.
    // Neither passes during the test, so the end seen afterwards comes from the invocation's
    // cancel.
    byDeadline = functioncontext::WithDeadline(ctx, Clock::now() + 1h).first;
    // The member's address serves as a key that no other object shares; the value is null because
    // only the context's end matters here.
    byValue = functioncontext::WithValue(ctx, &byValue, nullptr);
    return reply("1");
  }
  mutable ContextPtr byDeadline, byValue;
};

TEST(InvokeContext, ContextsDerivedAndKeptEndWithTheInvocation) {
  auto handler = std::make_shared<derivingHandler>();
  invoke(Function(handler), requestDueIn(1h));
  EXPECT_EQ(reason(handler->byDeadline->Err()), "context canceled");
  EXPECT_EQ(reason(handler->byValue->Err()), "context canceled");
}

// A request that gives every field a value.
InvokeRequest requestWithEveryField() {
  InvokeRequest req = requestDueIn(1h);
  req.RequestId = "req-7";
  // The text occurs in no other field, so finding it in the printed context could only mean that
  // the trace ID was copied.
  req.TraceId = "Root=trace-only-in-request";
  req.InvokedFunctionUnique = "unique-fn";
  req.Namespace = "ns";
  req.FunctionName = "greeter";
  req.FunctionVersion = "3";
  req.MemoryLimitInMb = 256;
  req.TimeLimitInMs = 3000;
  req.ClientContext =
      bytes(R"({"Client":{"installation_id":"i","app_title":"t","app_version_code":"c",)"
            R"("app_package_name":"p"},"env":{"e":"1"},"custom":{"k":"v"}})");
  req.Environment = R"({"CF_FUNCTION_TEST_FIELDS":"x"})";
  return req;
}

TEST(InvokeContext, HandlerSeesEveryCopiedFieldAndNeverTheTraceId) {
  auto handler = std::make_shared<recordingHandler>(
      [](const ContextPtr&, const Bytes&) { return reply("1"); });
  InvokeRequest req = requestWithEveryField();
  invoke(Function(handler), req);

  ASSERT_NE(handler->lc, nullptr);
  const FunctionContext& lc = *handler->lc;
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(lc.RequestID, "req-7");
  EXPECT_EQ(lc.InvokedFunctionUnique, "unique-fn");
  EXPECT_EQ(lc.Namespace, "ns");
  EXPECT_EQ(lc.FunctionName, "greeter");
  EXPECT_EQ(lc.FunctionVersion, "3");
  EXPECT_EQ(lc.MemoryLimitInMb, 256);
  EXPECT_EQ(lc.TimeLimitInMs, 3000);
  EXPECT_EQ(lc.ClientContext.Client.InstallationID, "i");
  EXPECT_EQ(lc.ClientContext.Client.AppTitle, "t");
  EXPECT_EQ(lc.ClientContext.Client.AppVersionCode, "c");
  EXPECT_EQ(lc.ClientContext.Client.AppPackageName, "p");
  EXPECT_EQ(lc.ClientContext.Env, (Map{{"e", "1"}}));
  EXPECT_EQ(lc.ClientContext.Custom, (Map{{"k", "v"}}));
  EXPECT_EQ(lc.Environment, (Map{{"CF_FUNCTION_TEST_FIELDS", "x"}}));
  // Searches the printed form of the whole record instead of one field, so the trace ID is found
  // under whichever printed field it might appear.
  EXPECT_EQ(text::Sprintf("%v", lc).find("trace-only-in-request"), std::string::npos)
      << text::Sprintf("%v", lc);
}

TEST(InvokeContext, ClientContextDocuments) {
  struct Case {
    std::string document;
    std::string appTitle;
  };
  // The first three documents are accepted and leave the client context as a fresh one. The last
  // shows that member names match without regard to case: "client" fills Client.
  const Case cases[] = {
      {"", ""},
      {"{}", ""},
      {"null", ""},
      {R"({"client":{"app_title":"by any case"}})", "by any case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    auto handler = std::make_shared<recordingHandler>(
        [](const ContextPtr&, const Bytes&) { return reply("1"); });
    InvokeRequest req = requestDueIn(1h);
    req.ClientContext = bytes(c.document);
    InvokeResponse response = invoke(Function(handler), req);
    EXPECT_EQ(response.Error, nullptr);
    ASSERT_NE(handler->lc, nullptr);
    const functioncontext::ClientContext& cc = handler->lc->ClientContext;
    EXPECT_EQ(cc.Client.AppTitle, c.appTitle);
    EXPECT_EQ(cc.Client.InstallationID, "");
    // Env and Custom are optionals, so a member absent from the document stays distinct from an
    // empty map.
    EXPECT_FALSE(cc.Env.has_value());
    EXPECT_FALSE(cc.Custom.has_value());
  }
}

TEST(InvokeContext, NextInvocationOnTheThreadSeesNothingOfTheOneBefore) {
  // Keeps a copy of the facts and no reference, so that the contexts of
  // one invocation are free for the next.
  class copyingHandler final : public Handler {
   public:
    Result Invoke(const ContextPtr& ctx, const Bytes&) const override {
      // Copies the record out; the shared pointer returned by FromContext is gone at the end of
      // this statement.
      seen = *functioncontext::FromContext(*ctx);
      return reply("1");
    }
    mutable FunctionContext seen;
  };
  auto handler = std::make_shared<copyingHandler>();
  Function function(handler);

  const InvokeRequest full = requestWithEveryField();
  InvokeRequest bare = requestDueIn(1h);
  bare.RequestId = "b";
  FunctionContext freshButId;
  freshButId.RequestID = "b";

  // A full request is followed by a nearly empty one on the same thread, so any field left over
  // from the first would show in the second. Repeating this also covers a full request that
  // follows a bare one.
  for (int round = 0; round < 3; ++round) {
    invoke(function, full);
    EXPECT_EQ(handler->seen.ClientContext.Client.AppTitle, "t");
    invoke(function, bare);
    // Every field as a fresh record's, but the one the request gives.
    EXPECT_EQ(text::Sprintf("%v", handler->seen), text::Sprintf("%v", freshButId));
  }
}

TEST(Invoke, ConcurrentInvocationsKeepTheirOwnContexts) {
  // The recording double is not for concurrent use; this one answers from
  // its context alone.
  class echoHandler final : public Handler {
   public:
    Result Invoke(const ContextPtr& ctx, const Bytes&) const override {
      return reply(functioncontext::FromContext(*ctx)->RequestID);
    }
  };
  // One Function and one handler serve all eight threads at once.
  Function function(std::make_shared<echoHandler>());
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        InvokeRequest req = requestDueIn(1h);
        req.RequestId = "req-" + std::to_string(i) + "-" + std::to_string(round);
        // The threads set the same variable to different values at the same time. Its final value
        // depends on timing and is not checked; what must stay separate is the context, from which
        // a request such as req-3-17 gets its own ID back.
        req.Environment = R"({"CF_FUNCTION_TEST_CONCURRENT":")" + req.RequestId + R"("})";
        InvokeResponse response;
        EXPECT_EQ(function.Invoke(req, response), nullptr);
        if (str(response.Payload) == req.RequestId && response.Error == nullptr) ++matched;
      }
    });
  }
  // The total may be read only after every thread has finished.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(matched, 8 * 50);
}

TEST(Ping, RepliesEmptyWithoutTouchingTheHandler) {
  auto handler = std::make_shared<recordingHandler>(
      [](const ContextPtr&, const Bytes&) { return reply("1"); });
  Function function(handler);
  messages::PingResponse response;
  EXPECT_EQ(function.Ping(messages::PingRequest{}, response), nullptr);
  // A ping is answered by the Function alone, so the handler's count stays at 0.
  EXPECT_EQ(handler->calls, 0);
}

TEST(DeadlineInstant, CarriesNanosIntoSecondsAndClampsAtTheClockRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t seconds, nanos;
    int64_t wantNanos;  // since the epoch
  };
  // The expected value is seconds times 1e9 plus nanos, so {-5, 2'000'000'000} gives
  // -3'000'000'000. In the row with -9'223'372'037 seconds the product alone is below the 64-bit
  // range, and adding 145'224'192 brings the sum back to exactly kMin. Clamping must therefore
  // apply to the sum and not to the product.
  const Case cases[] = {
      {10, 1'500'000'000, 11'500'000'000},
      {10, -1, 9'999'999'999},
      {10, 0, 10'000'000'000},
      {0, 999'999'999, 999'999'999},
      {-5, 2'000'000'000, -3'000'000'000},
      {0, -1'500'000'000, -1'500'000'000},
      {-1, -1, -1'000'000'001},
      {1'700'000'000, 123, 1'700'000'000'000'000'123},
      // The edges of the 64-bit nanosecond clock, reached exactly.
      {9'223'372'036, 854'775'807, kMax},
      {0, kMax, kMax},
      {0, kMin, kMin},
      {-9'223'372'037, 145'224'192, kMin},
      // Beyond them: clamped, never wrapped.
      {9'223'372'036, 854'775'808, kMax},
      {kMax, 0, kMax},
      {kMax, kMax, kMax},
      {kMin, 0, kMin},
      {kMin, kMin, kMin},
      {kMin, kMax, kMin},
      {kMax, kMin, kMax},
  };
  for (const Case& c : cases) {
    // The clock's count is compared directly with nanoseconds, and the inputs are printed on
    // failure because the rows have no names.
    EXPECT_EQ(deadlineInstant({c.seconds, c.nanos}).time_since_epoch().count(), c.wantNanos)
        << "Seconds " << c.seconds << " Nanos " << c.nanos;
  }
}

}  // namespace
}  // namespace cloudfunction
