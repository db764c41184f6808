// Logging from a handler, with the invocation's request id and a level, and
// reading a variable of the process environment safely.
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
  if (shelf.count < 5)
    cf::log::Warnf(ctx, "shelf %s low: %d %s", shelf.name, shelf.count, unit);
  else
    cf::log::Debugf(ctx, "shelf %s: %d %s", shelf.name, shelf.count, unit);
  return nullptr;
}
// [/logging]

TEST(Logging, AWarningWithTheRequestId) {
  cf::log::Options saved = cf::log::CurrentOptions();
  cf::log::SetOptions({cf::log::Format::Json, cf::log::Level::Info});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  cf::text::log::SetOutput(fds[1]);
  cf::test::Invocation facts;
  facts.RequestId = "req-1";
  facts.Env = {{"STOCK_UNIT", "crates"}};
  cf::test::Reply low = cf::test::Invoke(check, R"({"name":"tea","count":2})", facts);
  cf::test::Reply full = cf::test::Invoke(check, R"({"name":"tea","count":9})", facts);
  cf::text::log::SetOutput(2);
  cf::log::SetOptions(saved);
  close(fds[1]);
  std::string lines;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) lines.append(buf, n);
  close(fds[0]);
  EXPECT_TRUE(low.Ok() && full.Ok());
  // One line: the debug one is below the level.
  ASSERT_EQ(lines.find('\n'), lines.size() - 1) << lines;
  EXPECT_NE(
      lines.find(R"("level":"WARN","requestId":"req-1","message":"shelf tea low: 2 crates"})"),
      std::string::npos)
      << lines;
}

}  // namespace logging
