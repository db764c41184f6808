// The compile-time handler checks: every accepted shape passes them, and for
// every shape the words they give are the words of the run-time rejection.
// That a rejected shape fails to compile is shown by the checked_rejects_*
// tests (rejected_shape.cc).
#include "cloudfunction/checked.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/functioncontext/context.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace record = cloudfunction::record;

// Named, not anonymous: the handlers below are declared only, for their
// types, and a declaration with internal linkage would draw a warning.
namespace checkedshapes {

using errors::Error;
using functioncontext::Context;
using functioncontext::ContextPtr;

struct Event {
  std::string Name;
  static constexpr auto Fields() { return record::fields(record::field("Name", &Event::Name)); }
};

class OwnError : public errors::ErrorValue {
 public:
  std::string Error() const override { return "own"; }
};

// Declared only: the checks read their types.
void none();
Error onlyError();
std::pair<int, Error> value();
void context(ContextPtr);
Error contextError(const ContextPtr&);
std::tuple<std::string, Error> contextValue(const Context&);
void event(Event);
std::shared_ptr<const OwnError> eventError(const Event&);
std::pair<Event, Error> eventValue(Event&);
void both(const ContextPtr&, Event&&);
Error bothError(ContextPtr, const Event&) { return nullptr; }
std::pair<std::vector<int>, Error> bothValue(const Context&, Event);
void contextByReference(ContextPtr&);
void contextTaken(ContextPtr&&, const Event&);
Error contextByReferenceAndEvent(ContextPtr&, Event);

}  // namespace checkedshapes

namespace {

using namespace checkedshapes;

// The twelve accepted shapes, as functions, pointers, lambdas and wrappers.
static_assert(cloudfunction::CheckHandler<decltype(none)>);
static_assert(cloudfunction::CheckHandler<decltype(onlyError)>);
static_assert(cloudfunction::CheckHandler<decltype(&value)>);
static_assert(cloudfunction::CheckHandler<decltype(context)>);
static_assert(cloudfunction::CheckHandler<decltype(contextError)>);
static_assert(cloudfunction::CheckHandler<decltype(contextValue)&>);
static_assert(cloudfunction::CheckHandler<decltype(event)>);
static_assert(cloudfunction::CheckHandler<decltype(eventError)>);
static_assert(cloudfunction::CheckHandler<decltype(eventValue)>);
static_assert(cloudfunction::CheckHandler<decltype(both)>);
static_assert(cloudfunction::CheckHandler<std::function<decltype(bothError)>>);
static_assert(cloudfunction::CheckHandler<decltype([](const Context&, Event) {
  return std::pair<std::map<std::string, std::string>, Error>{};
})>);
static_assert(!cloudfunction::AcceptedHandler<std::string>);

// Every form of the Context handle, alone and with the event.
static_assert(cloudfunction::CheckHandler<decltype(contextByReference)>);
static_assert(cloudfunction::CheckHandler<decltype(contextTaken)>);
static_assert(cloudfunction::CheckHandler<decltype(contextByReferenceAndEvent)>);

// The types walked: records holding themselves, references, maps and
// lists of records; texts that only refer to data are fine in a reply.
struct Tree {
  std::string name;
  std::vector<Tree> children;
  std::unique_ptr<Tree> next;
  std::map<std::string, std::shared_ptr<const Event>> byName;
  std::optional<Event> first;
  std::string hidden;
  static constexpr auto Fields() {
    return record::fields(CLOUDFUNCTION_FIELD(Tree, name), CLOUDFUNCTION_FIELD(Tree, children),
                          CLOUDFUNCTION_FIELD(Tree, next), CLOUDFUNCTION_FIELD(Tree, byName),
                          CLOUDFUNCTION_FIELD(Tree, first),
                          CLOUDFUNCTION_FIELD(Tree, hidden).JsonSkip());
  }
};
static_assert(cloudfunction::CheckHandler<decltype([](const Tree&) {
  return std::pair<std::vector<std::string_view>, Error>{};
})>);
// StartChecked instantiates for an accepted handler (it is not called here).
[[maybe_unused]] constexpr auto kStartHello = &cloudfunction::StartChecked<decltype(bothValue)&>;

// The same handler, checked at compile time and rejected (or not) at run
// time: the words must be equal.
template <class H>
void expectSameWords(const char* name, H&& handler) {
  SCOPED_TRACE(name);
  const std::string_view atCompileTime = cloudfunction::HandlerRejection<H&&>();
  auto adapter = cloudfunction::newHandler(std::forward<H>(handler));
  auto [payload, err] = adapter->Invoke(functioncontext::Root(), record::Bytes{'{', '}'});
  EXPECT_EQ(atCompileTime, err ? err->Error() : "");
}

struct Overloaded {
  void operator()() const {}
  void operator()(int) const {}
};
struct RvalueOnly {
  void operator()() && {}
};
struct Pinned {
  Pinned() = default;
  Pinned(const Pinned&) = delete;
  void operator()() const {}
};

TEST(CheckedHandler, CompileTimeWordsAreTheRuntimeRejection) {
  expectSameWords("accepted function", bothError);
  expectSameWords("accepted lambda", [](const Event&) {});
  expectSameWords("nothing", nullptr);
  expectSameWords("text", std::string("x"));
  expectSameWords("literal", "x");
  expectSameWords("number", 42);
  expectSameWords("record", Event{});
  expectSameWords("map", std::map<std::string, std::string>{});
  expectSameWords("pointer", std::make_shared<int>(1));
  expectSameWords("raw address", static_cast<void*>(nullptr));
  expectSameWords("three parameters", [](ContextPtr, Event, int) {});
  expectSameWords("seven parameters", [](int, int, int, int, int, int, int) {});
  expectSameWords("first is the record", [](Event, Event) {});
  expectSameWords("first is a pointer", [](Event*, Event) {});
  expectSameWords("first is a callable", [](std::function<void()>, Event) {});
  expectSameWords("first is a number", [](double, Event) {});
  expectSameWords("three results", [] { return std::tuple<int, int, Error>{}; });
  expectSameWords("second not an error", [] { return std::pair<int, int>{}; });
  expectSameWords("single text", [] { return std::string(); });
  expectSameWords("template call operator", [](auto) {});
  expectSameWords("overloaded call operator", Overloaded{});
  expectSameWords("event cannot be created", [](const errors::ErrorValue&) {});
  expectSameWords("only a temporary can call it", RvalueOnly{});
  Pinned pinned;
  expectSameWords("cannot be copied", pinned);
  expectSameWords("event by raw pointer", [](ContextPtr, Event*) {});
  expectSameWords("event by view", [](std::string_view) {});
  expectSameWords("context that could change", [](std::shared_ptr<Context>) {});
  expectSameWords("context by non-const reference", [](Context&, Event) {});
  // Beyond the counts that the literals spell, only the run-time text has
  // the exact count.
  auto forty = [](int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int,
                  int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int,
                  int, int, int, int, int, int, int, int) {};
  EXPECT_EQ(cloudfunction::HandlerRejection<decltype(forty)>(),
            "handlers may not take more than two arguments, but handler takes more than 32");
  auto [payload, err] =
      cloudfunction::newHandler(forty)->Invoke(functioncontext::Root(), record::Bytes{});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "handlers may not take more than two arguments, but handler takes 40");
}

}  // namespace
