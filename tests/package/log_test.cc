// The handlers' logger: one write per line on the logger's output, the
// date-time prefix, and the request id of the invocation for the forms that
// take its Context.
#include "cloudfunction/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/testing.h"
#include "cloudfunction/text/log.h"

namespace cf = cloudfunction;
namespace test = cloudfunction::test;
using cloudfunction::errors::Error;
using cloudfunction::functioncontext::ContextPtr;

namespace {

// The writes `write` makes to the logger's output, one message each.
std::vector<std::string> writesOf(const std::function<void()>& write) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return {"socketpair failed"};
  cloudfunction::text::log::SetOutput(ends[1]);
  write();
  cloudfunction::text::log::SetOutput(2);
  ::close(ends[1]);
  std::vector<std::string> writes;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(ends[0], buffer, sizeof buffer, 0)) > 0;)
    writes.emplace_back(buffer, n);
  ::close(ends[0]);
  return writes;
}

TEST(Log, EachCallIsOneDatedLineAndTheContextFormsCarryTheRequestId) {
  struct Case {
    std::function<void(const ContextPtr&)> write;
    std::string want;  // the line after its date-time prefix
  };
  const Case cases[] = {
      {[](const ContextPtr&) { cf::log::Printf("order %v: %d lines", "A-1", 3); },
       "order A-1: 3 lines\n"},
      {[](const ContextPtr&) { cf::log::Println("charged", 12, true); }, "charged 12 true\n"},
      {[](const ContextPtr&) { cf::log::Printf("already ended\n"); }, "already ended\n"},
      {[](const ContextPtr& ctx) { cf::log::Printf(ctx, "order %v", "A-1"); }, "req-7 order A-1\n"},
      {[](const ContextPtr& ctx) { cf::log::Println(ctx, "charged", 12); }, "req-7 charged 12\n"},
      {[](const ContextPtr&) { cf::log::Println(ContextPtr(), "no invocation"); },
       "no invocation\n"},
  };
  const std::regex dated(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*\n))");
  test::Invocation facts;
  facts.RequestId = "req-7";
  for (const Case& c : cases) {
    std::vector<std::string> writes;
    auto handler = [&](const ContextPtr& ctx) -> Error {
      writes = writesOf([&] { c.write(ctx); });
      return nullptr;
    };
    ASSERT_TRUE(test::Invoke(handler, "", facts).Ok()) << c.want;
    ASSERT_EQ(writes.size(), 1u) << c.want;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(writes[0], m, dated)) << writes[0];
    EXPECT_EQ(m[1], c.want);
  }
}

}  // namespace
