/*
 * Checks how newHandler turns a callable of nearly any signature into a Handler, and what an
 * invocation of it then answers. Most tests build a handler, pass it with a payload to the local
 * invoke helper, which wraps it in a cloudfunction::Function, and compare the flattened Reply.
 * Handlers report what they received through the global seen, which a test resets before the calls
 * it wants to count. Rejected handlers can still be constructed; their error appears only when
 * they are invoked. Tests about Context identity, exceptions and concurrency call Handler::Invoke
 * directly, where no Function stands in between.
 */
#include "cloudfunction/handler.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/function.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/messages/messages.h"
#include "greeter.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace messages = cloudfunction::messages;
namespace record = cloudfunction::record;

namespace {

using cloudfunction::Handler;
using cloudfunction::newHandler;
using errors::Error;
using functioncontext::Context;
using functioncontext::ContextPtr;

// Sent with every request made by invoke, and so the value a handler must find in its Context.
constexpr const char* kRequestId = "req-1";

// Copies by length, so an empty view gives empty Bytes and no terminating zero is added.
record::Bytes bytesOf(std::string_view s) { return record::Bytes(s.begin(), s.end()); }

// What one invocation through Function::Invoke answered.
struct Reply {
  // Reply text as sent, JSON quotes included; the tests expect it to be empty whenever failed is
  // true.
  std::string payload;
  bool failed = false;
  std::string type;
  std::string message;
  bool shouldExit = false;
};

// Builds a new Function for each call, so calls share nothing but the handler. A handler's failure
// travels inside the response, which is why Function::Invoke itself is expected to return null
// even for handlers that fail, are rejected or throw.
Reply invoke(const std::shared_ptr<const Handler>& handler, std::string_view payload) {
  cloudfunction::Function function(handler);
  messages::InvokeRequest request;
  request.Payload = bytesOf(payload);
  request.RequestId = kRequestId;
  // The deadline is absolute, in seconds since the epoch; an hour from now keeps it from passing
  // while a test runs.
  request.Deadline.Seconds = static_cast<int64_t>(std::time(nullptr)) + 3600;
  messages::InvokeResponse response;
  EXPECT_EQ(function.Invoke(request, response), nullptr);
  Reply reply;
  reply.payload.assign(response.Payload.begin(), response.Payload.end());
  // Without an error the remaining fields keep their defaults, so a successful case can compare
  // type and message with empty strings.
  if (response.Error) {
    reply.failed = true;
    reply.type = response.Error->Type;
    reply.message = response.Error->Message;
    reply.shouldExit = response.Error->ShouldExit;
  }
  return reply;
}

// What the handlers under test saw; reset before each case.
struct Seen {
  int calls = 0;
  std::string requestId;  // of the Context the handler received
  std::string key1;       // of the event the handler received
  std::string key2;
};
// Global because plain functions such as noneNone cannot capture a local. It has no lock, so the
// test that runs several threads must not use it.
Seen seen;

std::string requestIdOf(const Context& ctx) {
  auto lc = functioncontext::FromContext(ctx);
  return lc ? lc->RequestID : "<none>";
}
void see(const Context& ctx) { seen.requestId = requestIdOf(ctx); }
void see(const DefineEvent& event) {
  seen.key1 = event.Key1;
  seen.key2 = event.Key2;
}

// An error type of the tests' own: replies must name it "CustomError", where errors made by
// errors::New are named "errorString".
class CustomError : public errors::ErrorValue {
 public:
  explicit CustomError(std::string m) : message_(std::move(m)) {}
  std::string Error() const override { return message_; }

 private:
  std::string message_;
};

void noneNone() { ++seen.calls; }
void eventNone(DefineEvent event) {
  ++seen.calls;
  see(event);
}

// A class with one const call operator, taking the Context handle by const
// reference.
struct ContextErrorFunctor {
  // Returns a pointer to the subclass and not a plain Error, so the result must be recognised as
  // an error by conversion.
  std::shared_ptr<const CustomError> operator()(const ContextPtr& ctx) const {
    ++seen.calls;
    see(*ctx);
    return std::make_shared<const CustomError>("custom failure");
  }
};

// A record whose method is the handler: its object is the event.
struct Greeting {
  std::string Name;
  // Maps the JSON member "Name" to the field. The case that uses it sends "name" in lower case,
  // which still matches.
  static constexpr auto Fields() { return record::fields(record::field("Name", &Greeting::Name)); }
  std::pair<std::string, Error> Greet() const {
    ++seen.calls;
    // Recorded but not compared: the row for this method has passesEvent false, since that check
    // expects the values x and y.
    seen.key1 = Name;
    return {"hi " + Name, nullptr};
  }
};

struct ShapeCase {
  const char* name;
  std::shared_ptr<const Handler> handler;
  const char* payload;
  // When false, seen.requestId must still be empty after the call, so a row states what the
  // handler does not get as well.
  bool passesContext;
  bool passesEvent;
  // The reply: a payload, or else an error of `type` with `message`.
  std::string reply;
  // Empty means the call succeeds; the loop derives the expected failed flag from it.
  std::string type = "";
  std::string message = "";
};

TEST(HandlerShapes, EachAcceptedShapePassesItsArgumentsAndYieldsItsResults) {
  const char* event = R"({"key1":"x","key2":"y"})";
  // Kept in a variable so that the loop can recognise this row by its pointer and skip the checks
  // on seen.
  auto errs = newHandler(&Context::Err);  // the Context is the method's object
  std::function<std::pair<int, Error>()> valueFromNothing = [] {
    ++seen.calls;
    return std::pair<int, Error>{7, nullptr};
  };
  // The lambda takes the event as DefineEvent, but only the std::function's own signature is
  // visible to newHandler.
  std::function<Error(ContextPtr, const DefineEvent&)> contextEventError =
      [](ContextPtr ctx, const DefineEvent& e) -> Error {
    ++seen.calls;
    see(*ctx);
    see(e);
    return errors::New("bad " + e.Key1);
  };
  // The two flags in each row are passesContext and then passesEvent. A handler that returns no
  // value, or only a null error, answers the JSON text null.
  const ShapeCase cases[] = {
      {"none, none (function)", newHandler(noneNone), event, false, false, "null"},
      {"none, error (lambda)", newHandler([]() -> Error {
         ++seen.calls;
         return errors::New("failed");
       }),
       event, false, false, "", "errorString", "failed"},
      {"none, value and error (std::function)", newHandler(valueFromNothing), event, false, false,
       "7"},
      {"Context handle by value, none", newHandler([](ContextPtr ctx) {
         ++seen.calls;
         see(*ctx);
       }),
       event, true, false, "null"},
      {"Context handle by const reference, error (functor)", newHandler(ContextErrorFunctor{}),
       event, true, false, "", "CustomError", "custom failure"},
      {"Context by const reference, value and error (tuple)", newHandler([](const Context& ctx) {
         ++seen.calls;
         see(ctx);
         return std::tuple<std::string, Error>{requestIdOf(ctx), nullptr};
       }),
       event, true, false, R"("req-1")"},
      {"event by value, none (function pointer)", newHandler(&eventNone), event, false, true,
       "null"},
      {"event by const reference, null error", newHandler([](const DefineEvent& e) -> Error {
         ++seen.calls;
         see(e);
         return nullptr;
       }),
       event, false, true, "null"},
      {"event by reference, value and error (mutable lambda)",
       newHandler([calls = 0](DefineEvent& e) mutable {
         // The captured counter belongs to the stored lambda and grows with each call. This
         // handler is invoked once, so it yields 1, the same count the other rows reach by
         // incrementing.
         seen.calls = ++calls;
         see(e);
         // Changed after see(e), so seen.key2 stays "y" while the reply shows "changed": the
         // handler can modify its event, and the modified one is encoded.
         e.Key2 = "changed";
         return std::pair<DefineEvent, Error>{e, nullptr};
       }),
       event, false, true, R"({"key1":"x","key2":"changed"})"},
      {"Context and event by rvalue, none", newHandler([](const ContextPtr& ctx, DefineEvent&& e) {
         ++seen.calls;
         see(*ctx);
         see(e);
       }),
       event, true, true, "null"},
      {"Context and event, error (std::function)", newHandler(contextEventError), event, true, true,
       "", "errorString", "bad x"},
      {"Context and event, value and error (error subclass)",
       newHandler([](const Context& ctx, DefineEvent e) {
         ++seen.calls;
         see(ctx);
         see(e);
         // The second result is a null pointer to an error subclass and must count as no error,
         // leaving the vector to be encoded as a JSON array.
         return std::pair<std::vector<std::string>, std::shared_ptr<CustomError>>{
             {e.Key1, requestIdOf(ctx)}, nullptr};
       }),
       event, true, true, R"(["x","req-1"])"},
      {"method of the Context", errs, event, false, false, "null"},
      {"method of the event record", newHandler(&Greeting::Greet), R"({"name":"ann"})", false,
       false, R"("hi ann")"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the call; otherwise counts and values from the previous row would satisfy
    // or break the checks below.
    seen = Seen{};
    Reply reply = invoke(c.handler, c.payload);
    EXPECT_EQ(reply.payload, c.reply);
    EXPECT_EQ(reply.failed, !c.type.empty());
    EXPECT_EQ(reply.type, c.type);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_FALSE(reply.shouldExit);
    if (c.handler == errs) continue;  // not ours: it cannot record what it saw
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.requestId, c.passesContext ? kRequestId : "");
    if (c.passesEvent) {
      EXPECT_EQ(seen.key1, "x");
      EXPECT_EQ(seen.key2, "y");
    }
  }
}

// Every way a handler is rejected, in the order the checks run: each case
// also fails the checks after the one that decides.
struct RejectionCase {
  const char* name;
  std::shared_ptr<const Handler> handler;
  std::string message;
};

TEST(HandlerRejections, RejectedHandlerFailsEveryInvocationButPingAnswers) {
  // Earlier checks win. The handler with three parameters and three results, for instance, breaks
  // both limits, but its message is about the parameters alone.
  const RejectionCase cases[] = {
      {"nothing", newHandler(nullptr), "handler is nil"},
      {"a text value", newHandler(std::string("hello")), "handler kind string is not func"},
      {"three parameters and three results",
       newHandler([](ContextPtr, DefineEvent, int) { return std::tuple<int, int, Error>{}; }),
       "handlers may not take more than two arguments, but handler takes 3"},
      {"two parameters, the first the record",
       newHandler([](DefineEvent, DefineEvent) { return std::string(); }),
       "handler takes two arguments, but the first is not Context. got struct"},
      {"two parameters, the first a pointer",
       newHandler([](DefineEvent*, DefineEvent) { return std::string(); }),
       "handler takes two arguments, but the first is not Context. got ptr"},
      {"two parameters, the first an error", newHandler([](Error, DefineEvent) {}),
       "handler takes two arguments, but the first is not Context. got ptr"},
      {"three results", newHandler([] { return std::tuple<int, std::string, Error>{}; }),
       "handler may not return more than two values"},
      {"two results, the second not an error",
       newHandler([](const ContextPtr&) { return std::pair<std::string, std::string>{}; }),
       "handler returns two values, but the second does not implement error"},
      {"one text result", newHandler([] { return std::string("no"); }),
       "handler returns a single value, but it does not implement error"},
  };
  for (const RejectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    cloudfunction::Function function(c.handler);
    messages::PingRequest ping;
    messages::PingResponse pong;
    // Rejection touches invocations only, so a Function around a rejected handler still answers a
    // ping without an error.
    EXPECT_EQ(function.Ping(ping, pong), nullptr);
    // An empty payload would give a SyntaxError if it were decoded. Expecting the rejection
    // message for it too shows that the handler is judged before the payload is read.
    for (const char* payload : {R"({"key1":"x"})", ""}) {
      Reply reply = invoke(c.handler, payload);
      EXPECT_TRUE(reply.failed);
      EXPECT_EQ(reply.payload, "");
      EXPECT_EQ(reply.type, "errorString");
      EXPECT_EQ(reply.message, c.message);
      EXPECT_FALSE(reply.shouldExit);
    }
  }
}

// A class with two call operators, and one with a template call operator.
struct Overloaded {
  // With two overloads, &Overloaded::operator() names no single function, so there is no one
  // signature to read the parameters from.
  void operator()() const {}
  void operator()(const ContextPtr&) const {}
};
void variadic(int, ...) {}
// A call operator that only a temporary can use.
struct RvalueOnly {
  // The && qualifier rules out calls on a stored, named object. The signature itself is readable,
  // so the expected message differs from the one for overloads.
  void operator()() && {}
};

TEST(HandlerRejections, ValuesThatAreNotCallableNameTheirKind) {
  // The kind follows from the static type: 42 is int32 but int64_t{42} is int64. Pointers count by
  // themselves and not by what they point to, so a unique_ptr to a std::function is ptr. The null
  // void* is still rawptr, unlike a bare nullptr, which is reported as nil.
  const std::pair<std::shared_ptr<const Handler>, const char*> cases[] = {
      {newHandler("literal"), "string"},
      {newHandler(42), "int32"},
      {newHandler(int64_t{42}), "int64"},
      {newHandler(3.5), "float64"},
      {newHandler(true), "bool"},
      {newHandler(DefineEvent{}), "struct"},
      {newHandler(std::vector<int>{}), "slice"},
      {newHandler(std::array<int, 2>{}), "array"},
      {newHandler(std::map<std::string, std::string>{}), "map"},
      {newHandler(std::make_shared<int>(1)), "ptr"},
      {newHandler(errors::New("not a handler")), "ptr"},
      {newHandler(std::make_unique<std::function<void()>>()), "ptr"},
      {newHandler(&DefineEvent::Key1), "ptr"},
      {newHandler(static_cast<void*>(nullptr)), "rawptr"},
  };
  for (const auto& [handler, kind] : cases) {
    SCOPED_TRACE(kind);
    Reply reply = invoke(handler, "{}");
    EXPECT_EQ(reply.type, "errorString");
    EXPECT_EQ(reply.message, std::string("handler kind ") + kind + " is not func");
  }
}

TEST(HandlerRejections, CallablesThatCannotBeCalledAsAnyShape) {
  // These are callable or nearly so, but no argument can be made for them. An abstract class
  // cannot be created, a raw pointer or view would have nothing that owns the decoded data, and a
  // shared_ptr to a non-const Context could alter a Context the handler only receives. The last
  // rule is checked both with and without an event parameter.
  const std::pair<std::shared_ptr<const Handler>, const char*> cases[] = {
      {newHandler([](auto) {}),
       "handler signature cannot be read: its call operator is overloaded, a template or variadic"},
      {newHandler(Overloaded{}),
       "handler signature cannot be read: its call operator is overloaded, a template or variadic"},
      {newHandler(&variadic),
       "handler signature cannot be read: its call operator is overloaded, a template or variadic"},
      {newHandler([](const errors::ErrorValue&) {}),
       "handler event of kind interface cannot be created"},
      {newHandler(RvalueOnly{}),
       "handler cannot be called with arguments of its own parameter types"},
      {newHandler([](const DefineEvent*) {}),
       "handler event of kind ptr only refers to data (a raw pointer or a view) and cannot hold "
       "the decoded event; take the event by value or by reference"},
      {newHandler([](const ContextPtr&, const char*) {}),
       "handler event of kind string only refers to data (a raw pointer or a view) and cannot "
       "hold the decoded event; take the event by value or by reference"},
      {newHandler([](std::string_view) {}),
       "handler event of kind string only refers to data (a raw pointer or a view) and cannot "
       "hold the decoded event; take the event by value or by reference"},
      {newHandler([](std::shared_ptr<Context>) {}),
       "handler takes the Context as a handle that could change it; take "
       "functioncontext::ContextPtr or const functioncontext::Context&"},
      {newHandler([](std::shared_ptr<Context>, DefineEvent) {}),
       "handler takes the Context as a handle that could change it; take "
       "functioncontext::ContextPtr or const functioncontext::Context&"},
  };
  for (const auto& [handler, message] : cases) {
    SCOPED_TRACE(message);
    // The payload is valid JSON, so a decoding error cannot be mistaken for the expected
    // rejection.
    Reply reply = invoke(handler, "{}");
    EXPECT_EQ(reply.type, "errorString");
    EXPECT_EQ(reply.message, message);
  }
}

TEST(HandlerCall, PayloadIsNotReadWithoutAnEventParameter) {
  seen = Seen{};
  // The text is not valid JSON, so success proves that it was never parsed.
  Reply reply = invoke(newHandler(noneNone), "not JSON {");
  EXPECT_FALSE(reply.failed);
  EXPECT_EQ(reply.payload, "null");
  EXPECT_EQ(seen.calls, 1);

  // Repeated with a handler that takes a Context, since having a parameter must not be enough to
  // trigger decoding.
  seen = Seen{};
  reply = invoke(newHandler([](const ContextPtr& ctx) -> Error {
                   ++seen.calls;
                   see(*ctx);
                   return nullptr;
                 }),
                 "{{{");
  EXPECT_FALSE(reply.failed);
  EXPECT_EQ(reply.payload, "null");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.requestId, kRequestId);
}

TEST(HandlerCall, UndecodablePayloadIsReturnedWithoutCallingTheHandler) {
  auto handler = newHandler([](const DefineEvent& e) -> Error {
    ++seen.calls;
    see(e);
    return nullptr;
  });
  // The first two payloads end before any value begins; the third is well formed but has a number
  // where key1 needs text. The first character tells the groups apart below.
  for (const char* payload : {"", " \n", R"({"key1":5})"}) {
    SCOPED_TRACE(payload);
    seen = Seen{};
    Reply reply = invoke(handler, payload);
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(reply.payload, "");
    // For the empty payload, *payload is the terminating zero, so it takes the SyntaxError branch
    // like the one holding only white space.
    EXPECT_EQ(reply.type, *payload == '{' ? "UnmarshalTypeError" : "SyntaxError");
    if (*payload != '{') {
      EXPECT_EQ(reply.message, "unexpected end of JSON input");
    }
    // The decoding error must come back before the handler runs, not after it has been given a
    // partly filled event.
    EXPECT_EQ(seen.calls, 0);
  }
}

TEST(HandlerCall, EachInvocationDecodesIntoAFreshEvent) {
  auto handler = newHandler([](const DefineEvent& e) {
    ++seen.calls;
    see(e);
    return std::pair<std::string, Error>{e.Key1 + "|" + e.Key2, nullptr};
  });
  // Fills both fields first, so that anything kept from this event would show in the next two
  // replies: they must be "|" and "|c", with no a or b.
  EXPECT_EQ(invoke(handler, R"({"key1":"a","key2":"b"})").payload, R"("a|b")");
  // Clears the count after the first call, so the total below covers the two later invocations
  // only.
  seen = Seen{};
  EXPECT_EQ(invoke(handler, "null").payload, R"("|")");
  EXPECT_EQ(invoke(handler, R"({"key2":"c"})").payload, R"("|c")");
  EXPECT_EQ(seen.calls, 2);
}

// A request that its caller gives up hands its payload to the handler,
// which lets go of it once the event is read (a large event is then not
// held while the handler runs); a request the caller keeps is left as it
// was. Both answer alike.
TEST(HandlerCall, AGivenUpRequestsPayloadIsLetGoOfOnceTheEventIsRead) {
  messages::InvokeRequest request;
  // Lets the handler look at the caller's request while the call is still running, which is the
  // only moment when an early release can be told from a late one.
  const messages::InvokeRequest& seenRequest = request;
  std::size_t payloadDuringCall = 0;
  cloudfunction::Function function(newHandler([&](const DefineEvent& e) {
    payloadDuringCall = seenRequest.Payload.size();
    return std::pair<std::string, Error>{e.Key1, nullptr};
  }));
  const std::string event = R"({"key1":"kept"})";
  request.Payload = bytesOf(event);
  request.Deadline.Seconds = static_cast<int64_t>(std::time(nullptr)) + 3600;

  messages::InvokeResponse kept;
  // std::as_const makes the argument a const lvalue, the form for a request the caller keeps. All
  // 15 payload bytes must be there both during the call and after it.
  EXPECT_EQ(function.Invoke(std::as_const(request), kept), nullptr);
  EXPECT_EQ(payloadDuringCall, event.size());
  EXPECT_EQ(seenRequest.Payload.size(), event.size());

  messages::InvokeResponse taken;
  // The same request is now passed as an rvalue. The handler must see a payload of size 0, yet
  // still receive "kept", so the decoded event cannot refer to the payload's bytes.
  EXPECT_EQ(function.Invoke(std::move(request), taken), nullptr);
  EXPECT_EQ(payloadDuringCall, 0u);
  for (const messages::InvokeResponse* r : {&kept, &taken}) {
    EXPECT_EQ(std::string(r->Payload.begin(), r->Payload.end()), R"("kept")");
    EXPECT_EQ(r->Error, nullptr);
  }
}

TEST(HandlerCall, ValueReturnedWithAnErrorIsDropped) {
  // Both results are set. The error decides, and "lost" must not appear anywhere in the reply.
  Reply reply = invoke(newHandler([] {
                         return std::pair<std::string, Error>{"lost", errors::New("failed")};
                       }),
                       "{}");
  EXPECT_TRUE(reply.failed);
  EXPECT_EQ(reply.payload, "");
  EXPECT_EQ(reply.type, "errorString");
  EXPECT_EQ(reply.message, "failed");
}

TEST(HandlerCall, ValueThatCannotBeEncodedGivesTheWritersError) {
  // The signature is acceptable, so the failure comes only after the handler has returned. NaN is
  // refused for its value, although its type, double, can be encoded.
  Reply reply = invoke(newHandler([] {
                         return std::pair<double, Error>{std::nan(""), nullptr};
                       }),
                       "{}");
  EXPECT_EQ(reply.payload, "");
  EXPECT_EQ(reply.type, "UnsupportedValueError");
  EXPECT_EQ(reply.message, "json: unsupported value: NaN");

  // Here the type is what cannot be encoded, whatever the value. Only the start of the message is
  // compared, as the test does not fix the text that follows.
  reply = invoke(newHandler([] {
                   return std::pair<std::function<void()>, Error>{[] {}, nullptr};
                 }),
                 "{}");
  EXPECT_EQ(reply.payload, "");
  EXPECT_EQ(reply.type, "UnsupportedTypeError");
  EXPECT_TRUE(reply.message.starts_with("json: unsupported type: ")) << reply.message;
}

TEST(HandlerCall, EmptyCallableOfAnAcceptedShapeCrashesWhenCalled) {
  // These have a readable signature but no target, so newHandler accepts them, unlike a bare
  // nullptr, which is reported as a nil handler with shouldExit false.
  void (*nullFunction)(const ContextPtr&, DefineEvent) = nullptr;
  Error (DefineEvent::*nullMethod)() const = nullptr;
  const std::shared_ptr<const Handler> handlers[] = {
      newHandler(nullFunction),
      newHandler(std::function<Error(const DefineEvent&)>()),
      newHandler(nullMethod),
  };
  for (const auto& handler : handlers) {
    // The call throws, so there is no result to look at.
    EXPECT_THROW(static_cast<void>(handler->Invoke(functioncontext::Root(), bytesOf("{}"))),
                 std::bad_function_call);
    // The same exception, taken through Function::Invoke, turns into an error in the response: its
    // type is named after the exception, and shouldExit is true, which sets a crash apart from an
    // error the handler returned.
    Reply reply = invoke(handler, "{}");
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(reply.payload, "");
    EXPECT_EQ(reply.type, "bad_function_call");
    EXPECT_TRUE(reply.shouldExit);
  }
}

TEST(HandlerCall, ContextReachesTheHandlerAsReceived) {
  // Only the address of key matters, as the identity under which the value is stored. WithValue
  // gives a Context distinct from Root, so the comparison below would notice if Root were passed
  // instead.
  static const int key = 0;
  ContextPtr ctx = functioncontext::WithValue(functioncontext::Root(), &key, nullptr);
  // Owns nothing; it is used only for comparing addresses while ctx keeps the Context alive.
  const Context* received = nullptr;
  // Every form of the handle: a parameter that may change or take it gets
  // a copy of its own, which it may empty without harm.
  const std::shared_ptr<const Handler> handlers[] = {
      newHandler([&received](const ContextPtr& c) { received = c.get(); }),
      newHandler([&received](ContextPtr c) { received = c.get(); }),
      newHandler([&received](ContextPtr& c) {
        received = c.get();
        c.reset();
      }),
      newHandler([&received](ContextPtr&& c, DefineEvent) {
        ContextPtr taken = std::move(c);
        received = taken.get();
      }),
      newHandler([&received](const ContextPtr&& c) { received = c.get(); }),
      newHandler([&received](const Context& c, const DefineEvent&) { received = &c; }),
  };
  for (const auto& handler : handlers) {
    // Without this, a handler that was never called could pass on the address left by the one
    // before it.
    received = nullptr;
    // Calls the Handler itself, because the invoke helper starts from a request and offers no
    // Context to compare with.
    auto [payload, err] = handler->Invoke(ctx, bytesOf("{}"));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "null");
    EXPECT_EQ(received, ctx.get());
    // The handler taking ContextPtr& resets its argument. If it were given the caller's own handle
    // instead of a copy, ctx would be null here and in the rows after it.
    EXPECT_NE(ctx, nullptr);
  }
}

TEST(HandlerCall, ConcurrentInvocationsKeepTheirOwnEvents) {
  // Captures nothing and writes nothing shared, so a wrong reply can only come from events or
  // payloads mixed up between calls.
  auto handler = newHandler([](const ContextPtr&, const DefineEvent& e) {
    return std::pair<std::string, Error>{e.Key1, nullptr};
  });
  std::vector<std::thread> threads;
  // One int per thread: each thread writes only its own element, so no lock is needed, and the
  // elements are read only after every join.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the
    // handler and the tallies are captured by reference and outlive the threads.
    threads.emplace_back([&, t] {
      std::string key = "k" + std::to_string(t);
      record::Bytes payload = bytesOf(R"({"key1":")" + key + R"("})");
      // Eight threads make 200 calls each, 1600 in all, on one shared handler. Thread 3 sends key1
      // "k3" and accepts nothing but "k3" in quotes.
      for (int i = 0; i < 200; ++i) {
        auto [reply, err] = handler->Invoke(functioncontext::Root(), payload);
        if (err || std::string(reply.begin(), reply.end()) != "\"" + key + "\"") ++wrong[t];
      }
    });
  }
  // Joining first also keeps threads and wrong alive until the last thread has finished with them.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
