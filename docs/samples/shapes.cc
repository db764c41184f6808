// The shapes a handler can have, each checked at compile time.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "cloudfunction/checked.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/testing.h"

// Every name of the runtime is inside namespace cloudfunction.
namespace cf = cloudfunction;

namespace shapes {

struct Visit {
  std::string Page;
  static constexpr auto Fields() {
    return cf::record::fields(cf::record::field("Page", &Visit::Page).Json("page"));
  }
};

// [shapes]
// Takes nothing, returns nothing: the reply payload is null.
void ping() {}

// Takes the event; returns only an error (null for success, reply null).
cf::errors::Error count(const Visit& visit) {
  if (visit.Page.empty()) return cf::errors::New("no page");
  return nullptr;
}

// Takes the Context; returns a value and an error.
std::pair<int64_t, cf::errors::Error> remainingMs(const cf::functioncontext::ContextPtr& ctx) {
  auto [deadline, has] = ctx->Deadline();
  if (!has) return {0, nullptr};
  auto left = deadline - cf::functioncontext::Clock::now();
  return {std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), nullptr};
}

// Takes the Context and the event; returns a value and an error. A lambda
// (or any class with one call operator) works as well as a function.
auto echo = [](const cf::functioncontext::ContextPtr&, const Visit& visit) {
  return std::pair<Visit, cf::errors::Error>{visit, nullptr};
};

static_assert(cf::CheckHandler<decltype(ping)>);
static_assert(cf::CheckHandler<decltype(count)>);
static_assert(cf::CheckHandler<decltype(remainingMs)>);
static_assert(cf::CheckHandler<decltype(echo)>);
// [/shapes]

TEST(Shapes, EachShapeRepliesAsDescribed) {
  namespace test = cf::test;
  EXPECT_EQ(test::Invoke(ping, "anything at all").Payload, "null");
  EXPECT_EQ(test::Invoke(count, R"({"page":"/"})").Payload, "null");
  EXPECT_EQ(test::Invoke(count, "{}").Error->Message, "no page");
  test::Reply left = test::Invoke(remainingMs, "");
  EXPECT_GT(std::stoll(left.Payload), 4000);
  EXPECT_EQ(test::Invoke(echo, R"({"PAGE":"/a"})").Payload, R"({"page":"/a"})");
}

}  // namespace shapes
