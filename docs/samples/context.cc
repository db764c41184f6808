// What a handler learns besides its event: the deadline, the facts of the
// invocation and the function's settings.
#include "cloudfunction/functioncontext/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/functioncontext/settings.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/testing.h"

// Every name of the runtime is inside namespace cloudfunction.
namespace cf = cloudfunction;

namespace context {

struct Job {
  int64_t WaitMs = 0;
  static constexpr auto Fields() {
    return cf::record::fields(cf::record::field("WaitMs", &Job::WaitMs).Json("wait_ms"));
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
    return cf::record::fields(cf::record::field("RequestId", &S::RequestId).Json("request_id"),
                              cf::record::field("App", &S::App).Json("app"),
                              cf::record::field("Stage", &S::Stage).Json("stage"),
                              cf::record::field("Function", &S::Function).Json("function"),
                              cf::record::field("MemoryMb", &S::MemoryMb).Json("memory_mb"));
  }
};

// [context]
std::pair<Status, cf::errors::Error> status(const cf::functioncontext::ContextPtr& ctx,
                                            const Job& job) {
  // Wait for the job, but never past the invocation's deadline: Done()
  // fires when the Context ends, and Err() then says why.
  if (ctx->Done().WaitFor(std::chrono::milliseconds(job.WaitMs))) return {{}, ctx->Err()};

  Status s;
  // The facts of this invocation, as the host sent them.
  if (auto lc = cf::functioncontext::FromContext(*ctx)) {
    s.RequestId = lc->RequestID;
    s.App = lc->ClientContext.Client.AppTitle;
    if (lc->Environment && lc->Environment->count("STAGE")) s.Stage = lc->Environment->at("STAGE");
  }
  // The function's settings, read once when the process started.
  s.Function = cf::functioncontext::FunctionName;
  s.MemoryMb = cf::functioncontext::MemoryLimitInMB;
  return {s, nullptr};
}
// [/context]

// [context-test]
TEST(Status, ReadsTheFactsOfTheInvocation) {
  cf::test::Invocation facts;
  facts.RequestId = "req-1";
  facts.ClientContext = R"({"Client":{"app_title":"Shop"}})";
  facts.Env = {{"STAGE", "beta"}};
  cf::test::Reply reply = cf::test::Invoke(status, "{}", facts);
  ASSERT_TRUE(reply.Ok()) << reply.Error->Message;
  Status s;
  ASSERT_EQ(cf::json::Unmarshal(reply.Payload, s), nullptr);
  EXPECT_EQ(s.RequestId, "req-1");
  EXPECT_EQ(s.App, "Shop");
  EXPECT_EQ(s.Stage, "beta");
}

TEST(Status, GivesUpAtTheDeadline) {
  cf::test::Invocation facts;
  facts.Timeout = std::chrono::milliseconds(20);
  cf::test::Reply reply = cf::test::Invoke(status, R"({"wait_ms":60000})", facts);
  ASSERT_FALSE(reply.Ok());
  EXPECT_EQ(reply.Error->Message, "context deadline exceeded");
}
// [/context-test]

}  // namespace context
