// The test harness as a handler author uses it: the facts of an invocation
// reach the handler, failures and crashes come back as reports, and what
// the handler prints is captured.
#include "cloudfunction/testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/log.h"
#include "cloudfunction/record/record.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace json = cloudfunction::json;
namespace record = cloudfunction::record;

namespace {

namespace test = cloudfunction::test;
using errors::Error;
using functioncontext::ContextPtr;

// What a handler saw of its invocation.
struct Seen {
  std::string RequestId, FunctionName, FunctionVersion, Namespace, Unique, AppTitle, CustomColour;
  int64_t MemoryLimitInMb = 0, TimeLimitInMs = 0;
  // Optional so that an invocation given no environment (nullopt) can be told from one given an
  // empty map; the defaults test checks for the former.
  std::optional<std::map<std::string, std::string>> Environment;
  std::string ProcessVariable;
  bool HasDeadline = false;
  // Carried as an integer count since the clock's epoch, so the deadline passes through JSON
  // without rounding.
  int64_t DeadlineNanos = 0;

  // The list drives both directions: observe's reply is written with these keys and the tests read
  // it back with them. A member left out here would come back with its default value.
  static constexpr auto Fields() {
    using T = Seen;
    return record::fields(
        record::field("RequestId", &T::RequestId), record::field("FunctionName", &T::FunctionName),
        record::field("FunctionVersion", &T::FunctionVersion),
        record::field("Namespace", &T::Namespace), record::field("Unique", &T::Unique),
        record::field("AppTitle", &T::AppTitle), record::field("CustomColour", &T::CustomColour),
        record::field("MemoryLimitInMb", &T::MemoryLimitInMb),
        record::field("TimeLimitInMs", &T::TimeLimitInMs),
        record::field("Environment", &T::Environment),
        record::field("ProcessVariable", &T::ProcessVariable),
        record::field("HasDeadline", &T::HasDeadline),
        record::field("DeadlineNanos", &T::DeadlineNanos));
  }
};

// Copies what the context holds into a record, which becomes the reply's payload for the tests to
// decode. The context's own error is returned last, so an expired deadline would fail the
// invocation even though every fact was read.
std::pair<Seen, Error> observe(const ContextPtr& ctx) {
  Seen seen;
  auto lc = functioncontext::FromContext(*ctx);
  if (!lc) return {seen, errors::New("no function context")};
  seen.RequestId = lc->RequestID;
  seen.FunctionName = lc->FunctionName;
  seen.FunctionVersion = lc->FunctionVersion;
  seen.Namespace = lc->Namespace;
  seen.Unique = lc->InvokedFunctionUnique;
  seen.AppTitle = lc->ClientContext.Client.AppTitle;
  // Custom may be unset, as in the defaults test, and is then skipped. When it is set it must hold
  // "colour", because at() throws for a missing key.
  if (lc->ClientContext.Custom) seen.CustomColour = lc->ClientContext.Custom->at("colour");
  seen.MemoryLimitInMb = lc->MemoryLimitInMb;
  seen.TimeLimitInMs = lc->TimeLimitInMs;
  seen.Environment = lc->Environment;
  // getenv gives null for an unset variable, and a std::string must not be assigned from null;
  // ProcessVariable then stays empty.
  if (const char* v = std::getenv("CF_HARNESS_VARIABLE")) seen.ProcessVariable = v;
  auto [deadline, has] = ctx->Deadline();
  seen.HasDeadline = has;
  seen.DeadlineNanos = deadline.time_since_epoch().count();
  return {seen, ctx->Err()};
}

TEST(Harness, FactsOfTheInvocationReachTheHandler) {
  test::Invocation facts;
  facts.RequestId = "req-42";
  facts.FunctionName = "orders";
  facts.FunctionVersion = "7";
  facts.Namespace = "shop";
  facts.InvokedFunctionUnique = "orders-7-a";
  facts.MemoryLimitInMb = 256;
  facts.TimeLimitInMs = 900;
  // The value fits in int64_t, but near 4.1e18 neighbouring doubles lie 512 apart, so the low
  // digits 123'456'789 would not survive a detour through floating point. The time limit of 900 is
  // set apart from this deadline and is expected back unchanged.
  facts.Deadline = functioncontext::Instant(std::chrono::nanoseconds(4'102'444'800'123'456'789));
  facts.ClientContext = R"({"client":{"app_title":"Shop"},"custom":{"colour":"teal"}})";
  // One setting, checked in two places: the Environment map of the function context, and the
  // process environment that getenv reads.
  facts.Env = {{"CF_HARNESS_VARIABLE", "set by the invocation"}, {"OTHER", "x"}};

  test::Reply reply = test::Invoke(observe, "", facts);
  ASSERT_TRUE(reply.Ok()) << reply.Error->Message;
  Seen seen;
  ASSERT_EQ(json::Unmarshal(reply.Payload, seen), nullptr) << reply.Payload;
  EXPECT_EQ(seen.RequestId, "req-42");
  EXPECT_EQ(seen.FunctionName, "orders");
  EXPECT_EQ(seen.FunctionVersion, "7");
  EXPECT_EQ(seen.Namespace, "shop");
  EXPECT_EQ(seen.Unique, "orders-7-a");
  EXPECT_EQ(seen.AppTitle, "Shop");  // "client" matches Client without regard to case
  EXPECT_EQ(seen.CustomColour, "teal");
  EXPECT_EQ(seen.MemoryLimitInMb, 256);
  EXPECT_EQ(seen.TimeLimitInMs, 900);
  EXPECT_EQ(seen.Environment, facts.Env);
  EXPECT_EQ(seen.ProcessVariable, "set by the invocation");
  EXPECT_TRUE(seen.HasDeadline);
  EXPECT_EQ(seen.DeadlineNanos, 4'102'444'800'123'456'789);  // to the nanosecond
}

TEST(Harness, DefaultsMakeAPlainInvocationWithAFiveSecondDeadline) {
  // Taken before the call, so the deadline must lie between this instant plus five seconds and the
  // instant after the call plus five seconds, however long the call itself takes.
  const auto before = functioncontext::Clock::now();
  test::Reply reply = test::Invoke(observe, "");
  ASSERT_TRUE(reply.Ok()) << reply.Error->Message;
  Seen seen;
  ASSERT_EQ(json::Unmarshal(reply.Payload, seen), nullptr);
  EXPECT_EQ(seen.RequestId, "test-request");
  EXPECT_EQ(seen.FunctionName, "test-function");
  EXPECT_EQ(seen.FunctionVersion, "$LATEST");
  EXPECT_EQ(seen.MemoryLimitInMb, 128);
  // The limit is not set here, so the check allows a second either way: 4990 would pass, 3900
  // would not.
  EXPECT_NEAR(seen.TimeLimitInMs, 5000, 1000);
  EXPECT_FALSE(seen.Environment.has_value());
  const auto deadline = functioncontext::Instant(std::chrono::nanoseconds(seen.DeadlineNanos));
  EXPECT_GE(deadline, before + std::chrono::seconds(5));
  EXPECT_LE(deadline, functioncontext::Clock::now() + std::chrono::seconds(5));
}

TEST(Harness, FailuresComeBackAsReportsAndTheHandlerIsNotCalledForBadFacts) {
  int calls = 0;
  // Counts through a reference because Invoke works on a copy of the handler; a counter held by
  // value would leave the outer one at zero.
  auto counted = [&calls](const ContextPtr& ctx) -> Error {
    ++calls;
    return ctx->Err();
  };
  struct Case {
    const char* name;
    test::Invocation facts;
    // An empty type means that the type is not compared for that case; the message always is.
    std::string type, message;
    int calls;
  };
  test::Invocation late, badEnvironment, badClient, listEnvironment;
  // A negative timeout puts the deadline in the past. The handler is still called once, and the
  // failure is the ctx->Err() that it returns.
  late.Timeout = std::chrono::milliseconds(-1);
  // A lone space is text without a JSON value in it, so the parser runs to the end of the input
  // and reports that.
  badEnvironment.EnvironmentJson = " ";
  badClient.ClientContext = "{";
  listEnvironment.EnvironmentJson = "[1]";
  const Case cases[] = {
      {"deadline passed", late, "", "context deadline exceeded", 1},
      {"environment of one space", badEnvironment, "SyntaxError", "unexpected end of JSON input",
       0},
      {"client context cut short", badClient, "SyntaxError", "unexpected end of JSON input", 0},
      {"environment not an object", listEnvironment, "UnmarshalTypeError",
       "json: cannot unmarshal array into value of type map[string]string", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    // The handler takes only a context, so the event text is not decoded: the first case reports
    // the deadline and not a syntax error.
    test::Reply reply = test::Invoke(counted, "not even JSON", c.facts);
    ASSERT_FALSE(reply.Ok());
    if (!c.type.empty()) {
      EXPECT_EQ(reply.Error->Type, c.type);
    }
    EXPECT_EQ(reply.Error->Message, c.message);
    // A reported error neither asks the process to exit nor carries frames, which is what sets it
    // apart from the crash tested below.
    EXPECT_FALSE(reply.Error->ShouldExit);
    EXPECT_TRUE(reply.Error->StackTrace.empty());
    EXPECT_EQ(reply.Payload, "");
    EXPECT_EQ(calls, c.calls);
  }
  // A rejected shape answers with its rejection, as under the host.
  test::Reply rejected = test::Invoke(std::string("not a handler"), "{}");
  ASSERT_FALSE(rejected.Ok());
  EXPECT_EQ(rejected.Error->Type, "errorString");
  EXPECT_EQ(rejected.Error->Message, "handler kind string is not func");
}

// Kept out of line so that it has a stack frame of its own; the crash test expects its name in the
// first frame's label.
[[gnu::noinline]] void chargeCard(int cents) {
  if (cents > 100) throw std::out_of_range("card limit exceeded");
}

TEST(Harness, CrashComesBackWithItsFramesAndWhatWasPrintedBeforeIt) {
  auto handler = [](const ContextPtr&) -> Error {
    // Not flushed before the throw, yet expected in reply.Stdout: text still in stdio's buffer
    // must survive the crash.
    std::printf("charging\n");
    volatile int cents = 500;  // a run-time value: no copy of chargeCard made for 500 alone
    chargeCard(cents);
    return nullptr;
  };
  test::Reply reply = test::Invoke(handler, "{}");
  ASSERT_FALSE(reply.Ok());
  EXPECT_TRUE(reply.Error->ShouldExit);
  EXPECT_EQ(reply.Error->Type, "out_of_range");
  EXPECT_EQ(reply.Error->Message, "card limit exceeded");
  // An assertion and not an expectation, because the checks below index the first frame.
  ASSERT_FALSE(reply.Error->StackTrace.empty());
  // The trace starts where the exception was thrown.
  EXPECT_NE(reply.Error->StackTrace[0]->Label.find("chargeCard"), std::string::npos)
      << reply.Error->StackTrace[0]->Label;
  EXPECT_NE(reply.Error->StackTrace[0]->Path.find("testing_test.cc"), std::string::npos)
      << reply.Error->StackTrace[0]->Path;
  EXPECT_GT(reply.Error->StackTrace[0]->Line, 0);
  EXPECT_EQ(reply.Stdout, "charging\n");
}

// Identifies the file behind descriptor 1. Equal values before and after a call show that the
// descriptor points to the same file again.
ino_t standardOutputInode() {
  struct stat st {};
  fstat(1, &st);
  return st.st_ino;
}

TEST(Harness, StandardOutputIsCapturedWriteByWriteAndPutBack) {
  const ino_t before = standardOutputInode();
  // 3 << 20 is 3,145,728 bytes. A capture that began reading only after the handler returned would
  // leave the handler blocked in write.
  const std::string big(3 << 20, 'x');  // larger than a pipe or a default socket buffer
  auto handler = [&big] {
    ssize_t n = write(1, "raw\n", 4);
    std::printf("stdio %d\n", 1);
    // std::endl flushes, and as cout is synchronized with stdio by default, the printf line before
    // it goes out too. Both therefore come ahead of the direct write of big, which bypasses these
    // buffers.
    std::cout << "stream" << std::endl;
    n += write(1, big.data(), big.size());
    std::printf("left in the buffer\n");  // flushed by the harness
    (void)n;
  };
  test::Reply reply = test::Invoke(handler, "");
  ASSERT_TRUE(reply.Ok());
  EXPECT_EQ(reply.Payload, "null");
  EXPECT_EQ(reply.Stdout, "raw\nstdio 1\nstream\n" + big + "left in the buffer\n");
  // How stdio groups its lines into writes depends on where standard output
  // went first; write(2) calls stay as they were made.
  ASSERT_FALSE(reply.StdoutWrites.empty());
  EXPECT_EQ(reply.StdoutWrites.front(), "raw\n");
  // Exactly one entry equal to big means that the large write was neither split nor joined with
  // its neighbours.
  EXPECT_EQ(std::count(reply.StdoutWrites.begin(), reply.StdoutWrites.end(), big), 1);
  EXPECT_EQ(standardOutputInode(), before);

  test::Invocation quiet;
  // With capture off both output fields stay empty, while the handler's error is still reported.
  quiet.CaptureStdout = false;
  reply = test::Invoke([] { return errors::New("nothing captured"); }, "", quiet);
  EXPECT_TRUE(reply.Stdout.empty());
  EXPECT_TRUE(reply.StdoutWrites.empty());
  EXPECT_EQ(reply.Error->Message, "nothing captured");
}

TEST(Harness, CallsFromSeveralThreadsEachCaptureTheirOwnOutput) {
  auto handler = [](const std::string& name) {
    std::printf("%s\n", name.c_str());
    // The flush and the pause give other threads a chance to print between the two lines, so calls
    // that shared one capture would show each other's names.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::printf("%s again\n", name.c_str());
  };
  // Sized before the threads start, so each writes an element of its own and the vector does not
  // reallocate under them.
  std::vector<std::string> captured(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { captured[i] = test::Invoke(handler, "\"t" + std::to_string(i) + "\"").Stdout; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    const std::string name = "t" + std::to_string(i);
    EXPECT_EQ(captured[i], name + "\n" + name + " again\n");
  }
}

struct Shelf {
  std::string sku;
  int64_t left = 0;
  double ratio = 0;
  CLOUDFUNCTION_FIELDS(Shelf, sku, left, ratio)
};

TEST(Harness, LogLinesComeBackBesideTheOutputFromEveryThread) {
  // Each log call covers one form: Println shows no level, the logger from With adds the request
  // id and fields, Debugf is dropped, and the other thread's line has a level but no request id.
  auto handler = [](const functioncontext::ContextPtr& ctx, const Shelf& shelf) {
    cloudfunction::log::Println("checking", shelf.sku);
    auto lg = cloudfunction::log::With(ctx, {{"sku", shelf.sku}, {"left", shelf.left}});
    if (shelf.left < 5) lg.Warnf("shelf low\n");
    cloudfunction::log::Debugf("below the level");
    // Joined at once, so its line is logged before the handler returns and its place as the third
    // line is fixed.
    std::thread([] { cloudfunction::log::Errorf("from another thread"); }).join();
    std::printf("printed\n");
    return std::pair<int64_t, errors::Error>{shelf.left, nullptr};
  };
  test::Invocation facts;
  facts.RequestId = "req-3";
  test::Reply reply = test::Invoke(handler, Shelf{"tea", 2}, facts);
  ASSERT_TRUE(reply.Ok()) << reply.Error->Message;
  EXPECT_EQ(reply.Payload, "2");
  EXPECT_EQ(reply.Stdout, "printed\n");
  EXPECT_EQ(reply.Log,
            "checking tea\n"
            "req-3 WARN shelf low sku=tea left=2\n"
            "ERROR from another thread\n");
  ASSERT_EQ(reply.Logs.size(), 3u);
  const cloudfunction::log::Line& low = reply.Logs[1];
  EXPECT_EQ(low.Severity, cloudfunction::log::Level::Warn);
  EXPECT_TRUE(low.LevelShown);
  EXPECT_EQ(low.RequestId, "req-3");
  EXPECT_EQ(low.Message, "shelf low");
  ASSERT_EQ(low.Fields.size(), 2u);
  EXPECT_EQ(low.Fields[1].Key(), "left");
  EXPECT_EQ(low.Fields[1].Json(), "2");
  EXPECT_FALSE(reply.Logs[0].LevelShown);

  // Not captured: the lines go to the logger's output as usual.
  facts.CaptureLogs = false;
  // With 9 left the warning is skipped, but Println and Errorf still log, so an empty list shows
  // that capture is off and not that nothing was logged.
  EXPECT_TRUE(test::Invoke(handler, Shelf{"tea", 9}, facts).Logs.empty());
}

TEST(Harness, ATypedEventTravelsAsItsJsonAndOneJsonCannotHoldIsRefused) {
  auto echo = [](const Shelf& shelf) { return std::pair<Shelf, errors::Error>{shelf, nullptr}; };
  test::Reply reply = test::Invoke(echo, Shelf{"tea", 2, 0.5});
  ASSERT_TRUE(reply.Ok()) << reply.Error->Message;
  EXPECT_EQ(reply.Payload, R"({"sku":"tea","left":2,"ratio":0.5})");
  // Other values than records, too.
  auto count = [](const std::vector<int64_t>& v) {
    return std::pair<size_t, errors::Error>{v.size(), nullptr};
  };
  EXPECT_EQ(test::Invoke(count, std::vector<int64_t>{1, 2, 3}).Payload, "3");
  // JSON has no form for NaN, so the event cannot be encoded. This surfaces as an exception to the
  // caller, not as a failed Reply.
  EXPECT_THROW(test::Invoke(echo, Shelf{"tea", 1, std::nan("")}), std::invalid_argument);
}

TEST(Harness, OneAdapterKeepsTheHandlersStateFromCallToCall) {
  // Both calls go through the same adapter, so the lambda's own counter lives on between them and
  // gives 1, then 2.
  auto adapter = cloudfunction::newHandler([calls = 0]() mutable {
    ++calls;
    return std::pair<int, Error>{calls, nullptr};
  });
  EXPECT_EQ(test::InvokeHandler(adapter, "").Payload, "1");
  EXPECT_EQ(test::InvokeHandler(adapter, "").Payload, "2");
  // Invoke wraps a fresh copy of the handler each time.
  auto counter = [calls = 0]() mutable { return std::pair<int, Error>{++calls, nullptr}; };
  EXPECT_EQ(test::Invoke(counter, "").Payload, "1");
  EXPECT_EQ(test::Invoke(counter, "").Payload, "1");
}

struct Parcel {
  std::string Label;
  std::vector<int> Weights;
  CLOUDFUNCTION_FIELDS(Parcel, Label, Weights)
};

TEST(Harness, ReplyAsReadsThePayloadIntoATypeOrGivesTheError) {
  auto parcel = [](std::string label) {
    if (label.empty()) return std::pair<Parcel, Error>{{}, errors::New("no label")};
    return std::pair<Parcel, Error>{{label, {3, 4}}, nullptr};
  };
  // The event is JSON text, hence the quotes inside the raw string; the handler receives box
  // without them.
  auto [read, err] = test::Invoke(parcel, R"("box")").As<Parcel>();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(read.Label, "box");
  EXPECT_EQ(read.Weights, (std::vector<int>{3, 4}));

  struct Case {
    std::string event;
    std::string want;  // the error's text
  };
  const Case cases[] = {
      // A payload of another shape: the decoder's mismatch.
      {R"("box")", "json: cannot unmarshal object into value of type int32"},
      // A failed invocation: its report.
      {R"("")", "the invocation failed: errorString: no label"},
  };
  for (const Case& c : cases) {
    // Only the error matters here. The first case succeeds as an invocation and fails in decoding
    // {"Label":...} into an int; the second fails before there is a payload to decode.
    auto [number, wrong] = test::Invoke(parcel, c.event).As<int>();
    ASSERT_NE(wrong, nullptr) << c.event;
    EXPECT_EQ(wrong->Error(), c.want) << c.event;
  }
}

TEST(Harness, JsonDiffComparesByValueAndNamesTheFirstDifferenceByItsPath) {
  struct Case {
    std::string want, got;
    std::string diff;  // empty: equal
  };
  // The long string shows how values are shortened in a message: 70 digits are cut to the opening
  // quote and 59 digits, 60 characters in all, followed by three dots.
  const Case cases[] = {
      // Equal by value: key order, spacing, escapes, number forms.
      {R"({"a":1,"b":[true,null]})", R"( { "b" : [ true , null ] , "a" : 1 } )", ""},
      {R"("\u00e9\n\/")", "\"\xc3\xa9\\n/\"", ""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\"", ""},
      {"[1, 10, 0.5]", "[1.0, 1e1, 5E-1]", ""},
      {R"({"a":1,"a":2})", R"({"a":2})", ""},  // the last of a repeated key
      // Differences, each the first one by its path.
      {R"({"order":{"lines":[{"sku":"a","price":3},{"sku":"b","price":4}]}})",
       R"({"order":{"lines":[{"sku":"a","price":3},{"sku":"b","price":"4"}]}})",
       R"($.order.lines[1].price: want 4, got "4")"},
      {R"({"a":1,"b":2})", R"({"a":2,"b":3})", "$.a: want 1, got 2"},
      {R"({"a":1})", R"({"a":1,"extra":"x"})", R"($.extra: want nothing, got "x")"},
      {R"({"a":1,"b":2})", R"({"b":2})", "$.a: want 1, got nothing"},
      {"[1,2,3]", "[1,2]", "$[2]: want 3, got nothing"},
      {R"({"two words":true})", R"({"two words":false})",
       R"($["two words"]: want true, got false)"},
      {"null", "{}", "$: want null, got {}"},
      {R"(["0123456789012345678901234567890123456789012345678901234567890123456789"])", "[1]",
       R"($[0]: want "01234567890123456789012345678901234567890123456789012345678..., got 1)"},
      // Texts that are not JSON.
      {"{", "{}", "want is not JSON: unexpected end of JSON input"},
      {"1", "[1,]", "got is not JSON: invalid character ']' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    // The order of the arguments matters: the first text is reported as "want" and the second as
    // "got", for differences and for invalid JSON alike.
    EXPECT_EQ(test::JsonDiff(c.want, c.got), c.diff) << c.want << " against " << c.got;
  }
}

}  // namespace
