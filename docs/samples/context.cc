// What a handler learns besides its event: the deadline, the facts of the
// invocation and the function's settings.
#include "functioncontext/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "cloudfunction/testing.h"
#include "errors/error.h"
#include "functioncontext/function_context.h"
#include "functioncontext/settings.h"
#include "json/json.h"
#include "record/record.h"

namespace context {

struct Job {
  int64_t WaitMs = 0;
  static constexpr auto Fields() {
    return record::fields(record::field("WaitMs", &Job::WaitMs).Json("wait_ms"));
  }
};

struct Status {
  std::string RequestId;
  std::string App;
  std::string Stage;
  std::string Function;
  int64_t MemoryMb = 0;
  static constexpr auto Fields() {
    using S = Status;
    return record::fields(record::field("RequestId", &S::RequestId).Json("request_id"),
                          record::field("App", &S::App).Json("app"),
                          record::field("Stage", &S::Stage).Json("stage"),
                          record::field("Function", &S::Function).Json("function"),
                          record::field("MemoryMb", &S::MemoryMb).Json("memory_mb"));
  }
};

// [context]
std::pair<Status, errors::Error> status(const functioncontext::ContextPtr& ctx, const Job& job) {
  // Wait for the job, but never past the invocation's deadline: Done()
  // fires when the Context ends, and Err() then says why.
  if (ctx->Done().WaitFor(std::chrono::milliseconds(job.WaitMs))) return {{}, ctx->Err()};

  Status s;
  // The facts of this invocation, as the host sent them.
  if (auto lc = functioncontext::FromContext(*ctx)) {
    s.RequestId = lc->RequestID;
    s.App = lc->ClientContext.Client.AppTitle;
    if (lc->Environment && lc->Environment->count("STAGE")) s.Stage = lc->Environment->at("STAGE");
  }
  // The function's settings, read once when the process started.
  s.Function = functioncontext::FunctionName;
  s.MemoryMb = functioncontext::MemoryLimitInMB;
  return {s, nullptr};
}
// [/context]

// [context-test]
TEST(Status, ReadsTheFactsOfTheInvocation) {
  cloudfunction::test::Invocation facts;
  facts.RequestId = "req-1";
  facts.ClientContext = R"({"Client":{"app_title":"Shop"}})";
  facts.Env = {{"STAGE", "beta"}};
  cloudfunction::test::Reply reply = cloudfunction::test::Invoke(status, "{}", facts);
  ASSERT_TRUE(reply.Ok()) << reply.Error->Message;
  Status s;
  ASSERT_EQ(json::Unmarshal(reply.Payload, s), nullptr);
  EXPECT_EQ(s.RequestId, "req-1");
  EXPECT_EQ(s.App, "Shop");
  EXPECT_EQ(s.Stage, "beta");
}

TEST(Status, GivesUpAtTheDeadline) {
  cloudfunction::test::Invocation facts;
  facts.Timeout = std::chrono::milliseconds(20);
  cloudfunction::test::Reply reply =
      cloudfunction::test::Invoke(status, R"({"wait_ms":60000})", facts);
  ASSERT_FALSE(reply.Ok());
  EXPECT_EQ(reply.Error->Message, "context deadline exceeded");
}
// [/context-test]

}  // namespace context
