// Logging from a handler, with the invocation's request id, a level and
// fields of its own, and reading a variable of the process environment
// safely; the test harness's view of the lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "cloudfunction/environment/environment.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/log.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/testing.h"
#include "cloudfunction/text/log.h"

// Every name of the runtime is inside namespace cloudfunction.
namespace cf = cloudfunction;

namespace logging {

struct Shelf {
  std::string name;
  int64_t count = 0;
  CLOUDFUNCTION_FIELDS(Shelf, name, count)
};

// [logging]
cf::errors::Error check(const cf::functioncontext::ContextPtr& ctx, const Shelf& shelf) {
  // Not std::getenv: another invocation may be writing the environment.
  std::string unit = cf::environment::Get("STOCK_UNIT").value_or("boxes");
  // Lines with the request id and fields of the handler's own.
  auto lg = cf::log::With(ctx, {{"shelf", shelf.name}, {"count", shelf.count}});
  if (shelf.count < 5)
    lg.Warnf("shelf %s low: %d %s", shelf.name, shelf.count, unit);
  else
    lg.Debugf("shelf %s: %d %s", shelf.name, shelf.count, unit);
  return nullptr;
}
// [/logging]

// [logging-test]
TEST(Logging, AWarningWithTheRequestIdAndFields) {
  cf::test::Invocation facts;
  facts.RequestId = "req-1";
  facts.Env = {{"STOCK_UNIT", "crates"}};
  // The harness hands back the lines the handler logged.
  cf::test::Reply low = cf::test::Invoke(check, Shelf{"tea", 2}, facts);
  EXPECT_EQ(low.Log, "req-1 WARN shelf tea low: 2 crates shelf=tea count=2\n");
  // The debug line is below the level (info).
  EXPECT_EQ(cf::test::Invoke(check, Shelf{"tea", 9}, facts).Log, "");
}
// [/logging-test]

TEST(Logging, TheWarningAsAJsonLine) {
  cf::log::Options saved = cf::log::CurrentOptions();
  cf::log::SetOptions({cf::log::Format::Json, cf::log::Level::Info});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  cf::text::log::SetOutput(fds[1]);
  cf::test::Invocation facts;
  facts.RequestId = "req-1";
  facts.Env = {{"STOCK_UNIT", "crates"}};
  facts.CaptureLogs = false;  // written to the logger's output, read here
  cf::test::Reply low = cf::test::Invoke(check, Shelf{"tea", 2}, facts);
  cf::text::log::SetOutput(2);
  cf::log::SetOptions(saved);
  close(fds[1]);
  std::string lines;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) lines.append(buf, n);
  close(fds[0]);
  EXPECT_TRUE(low.Ok());
  EXPECT_NE(lines.find(R"("level":"WARN","requestId":"req-1","message":"shelf tea low: 2 crates",)"
                       R"("shelf":"tea","count":2})"
                       "\n"),
            std::string::npos)
      << lines;
}

}  // namespace logging
