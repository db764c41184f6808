// The handlers' logger: one write per line on the logger's output, in the
// text or the JSON format, with the request id of the invocation for the
// forms that take its Context, and lines below the chosen level left out;
// the choice read from the environment once, at start-up.
#include "cloudfunction/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/run_probe.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/testing.h"
#include "cloudfunction/text/log.h"

namespace cf = cloudfunction;
namespace test = cloudfunction::test;
using cloudfunction::errors::Error;
using cloudfunction::functioncontext::ContextPtr;
using cloudfunction::log::Format;
using cloudfunction::log::Level;

namespace {

// The writes `write` makes to the logger's output, one message each (read
// meanwhile, so that many lines do not fill the socket).
std::vector<std::string> writesOf(const std::function<void()>& write) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return {"socketpair failed"};
  std::vector<std::string> writes;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(ends[0], buffer, sizeof buffer, 0)) > 0;)
      writes.emplace_back(buffer, n);
  });
  cloudfunction::text::log::SetOutput(ends[1]);
  write();
  cloudfunction::text::log::SetOutput(2);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  return writes;
}

// Restores the options in effect when a test is over.
class LogOptions : public testing::Test {
 protected:
  void TearDown() override { cf::log::SetOptions(saved_); }

 private:
  cf::log::Options saved_ = cf::log::CurrentOptions();
};

struct Stock {
  std::string sku;
  int64_t left = 0;
  CLOUDFUNCTION_FIELDS(Stock, sku, left)
};

TEST_F(LogOptions, LinesInBothFormatsWithTheRequestIdFieldsAndLevelsLeftOut) {
  struct Case {
    Format format;
    Level minimum;
    std::function<void(const ContextPtr&)> write;
    // The line after its time: after "YYYY/MM/DD HH:MM:SS " for text,
    // after {"time":"...", for JSON; empty for no line.
    std::string want;
  };
  const Case cases[] = {
      // The plain forms keep their lines; the Context forms add the id.
      {Format::Text, Level::Info,
       [](const ContextPtr&) { cf::log::Printf("order %v: %d lines", "A-1", 3); },
       "order A-1: 3 lines\n"},
      {Format::Text, Level::Info, [](const ContextPtr&) { cf::log::Println("charged", 12, true); },
       "charged 12 true\n"},
      {Format::Text, Level::Info, [](const ContextPtr&) { cf::log::Printf("already ended\n"); },
       "already ended\n"},
      {Format::Text, Level::Info,
       [](const ContextPtr& ctx) { cf::log::Printf(ctx, "order %v", "A-1"); }, "req-7 order A-1\n"},
      {Format::Text, Level::Info,
       [](const ContextPtr& ctx) { cf::log::Println(ctx, "charged", 12); }, "req-7 charged 12\n"},
      {Format::Text, Level::Info,
       [](const ContextPtr&) { cf::log::Println(ContextPtr(), "no invocation"); },
       "no invocation\n"},
      // Levels: the word after the request id; below the minimum, nothing.
      {Format::Text, Level::Info,
       [](const ContextPtr& ctx) { cf::log::Warnf(ctx, "stock of %s low: %d", "tea", 3); },
       "req-7 WARN stock of tea low: 3\n"},
      {Format::Text, Level::Info, [](const ContextPtr&) { cf::log::Errorf("no stock"); },
       "ERROR no stock\n"},
      {Format::Text, Level::Info, [](const ContextPtr&) { cf::log::Debugf("hidden"); }, ""},
      {Format::Text, Level::Debug, [](const ContextPtr& ctx) { cf::log::Debugf(ctx, "shown"); },
       "req-7 DEBUG shown\n"},
      {Format::Text, Level::Warn, [](const ContextPtr& ctx) { cf::log::Infof(ctx, "hidden"); }, ""},
      {Format::Text, Level::Warn, [](const ContextPtr&) { cf::log::Println("hidden"); }, ""},
      {Format::Text, Level::Error, [](const ContextPtr&) { cf::log::Errorf("shown"); },
       "ERROR shown\n"},
      // JSON: the request id left out when there is none, the message
      // escaped (quotes, controls, markup, bad UTF-8), one final line feed
      // dropped.
      {Format::Json, Level::Info,
       [](const ContextPtr& ctx) { cf::log::Printf(ctx, "order %v", "A-1"); },
       R"("level":"INFO","requestId":"req-7","message":"order A-1"})"
       "\n"},
      {Format::Json, Level::Info,
       [](const ContextPtr& ctx) { cf::log::Println(ctx, "charged", 12); },
       R"("level":"INFO","requestId":"req-7","message":"charged 12"})"
       "\n"},
      {Format::Json, Level::Info,
       [](const ContextPtr&) { cf::log::Warnf("say \"hi\"\tto <%s>\n\x01\xff\n", "you"); },
       R"("level":"WARN","message":"say \"hi\"\tto \u003cyou\u003e\n\u0001\ufffd"})"
       "\n"},
      {Format::Json, Level::Info, [](const ContextPtr&) { cf::log::Println(ContextPtr(), "x"); },
       R"("level":"INFO","message":"x"})"
       "\n"},
      {Format::Json, Level::Info, [](const ContextPtr& ctx) { cf::log::Debugf(ctx, "hidden"); },
       ""},
      {Format::Json, Level::Debug, [](const ContextPtr& ctx) { cf::log::Debugf(ctx, "shown"); },
       R"("level":"DEBUG","requestId":"req-7","message":"shown"})"
       "\n"},
      {Format::Json, Level::Error, [](const ContextPtr& ctx) { cf::log::Errorf(ctx, "%d%%", 5); },
       R"("level":"ERROR","requestId":"req-7","message":"5%"})"
       "\n"},
      // Fields of the handler's own: after the message in text, keys in JSON.
      {Format::Text, Level::Info,
       [](const ContextPtr& ctx) {
         cf::log::With(ctx, {{"sku", "tea"}, {"left", 3}}).Warnf("low");
       },
       "req-7 WARN low sku=tea left=3\n"},
      // Texts that would not read back as one value are quoted; other
      // values are their JSON.
      {Format::Text, Level::Info,
       [](const ContextPtr&) {
         cf::log::With({{"note", "two words"},
                        {"empty", ""},
                        {"eq", "a=b"},
                        {"ok", true},
                        {"stock", Stock{"tea", 2}}})
             .Printf("checked");
       },
       R"(checked note="two words" empty="" eq="a=b" ok=true stock={"sku":"tea","left":2})"
       "\n"},
      // A message that ends its line has the fields before the line feed; a
      // key given again keeps its place and takes the last value.
      {Format::Text, Level::Info,
       [](const ContextPtr&) {
         cf::log::With({{"a", 1}, {"b", 2}}).With({{"a", 3}}).Println("charged", 12);
       },
       "charged 12 a=3 b=2\n"},
      {Format::Json, Level::Info,
       [](const ContextPtr& ctx) {
         cf::log::With(ctx, {{"sku", "tea"}, {"left", 3}, {"stock", Stock{"x", 1}}}).Errorf("out");
       },
       R"("level":"ERROR","requestId":"req-7","message":"out","sku":"tea","left":3,)"
       R"("stock":{"sku":"x","left":1}})"
       "\n"},
      // The line's own keys stay its own; a value JSON cannot hold says why.
      {Format::Json, Level::Info,
       [](const ContextPtr&) {
         cf::log::With({{"message", "mine"}, {"ratio", std::nan("")}}).Infof("x");
       },
       R"("level":"INFO","message":"x","field.message":"mine",)"
       R"("ratio":"json: unsupported value: NaN"})"
       "\n"},
      // Below the level, nothing, fields or not.
      {Format::Json, Level::Info,
       [](const ContextPtr&) {
         cf::log::With({{"a", 1}}).Debugf("hidden");
       },
       ""},
  };
  const std::regex dated(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*\n))");
  const std::regex timed(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",(.*\n))");
  test::Invocation facts;
  facts.RequestId = "req-7";
  facts.CaptureLogs = false;  // the lines go to the output read here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    cf::log::SetOptions({c.format, c.minimum});
    std::vector<std::string> writes;
    auto handler = [&](const ContextPtr& ctx) -> Error {
      writes = writesOf([&] { c.write(ctx); });
      return nullptr;
    };
    ASSERT_TRUE(test::Invoke(handler, "", facts).Ok());
    if (c.want.empty()) {
      EXPECT_TRUE(writes.empty()) << writes.at(0);
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(writes[0], m, c.format == Format::Text ? dated : timed))
        << writes[0];
    EXPECT_EQ(m[1], c.want);
    if (c.format == Format::Json) {
      EXPECT_EQ(cf::json::Valid(writes[0]), nullptr) << writes[0];
    }
  }
}

TEST_F(LogOptions, LinesFromManyThreadsStayWholeWhileTheFormatChanges) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::string> lines;
  std::vector<std::string> writes = writesOf([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) cf::log::Warnf("thread %d line %d", t, i);
      });
    for (int i = 0; i < kLines; ++i)
      cf::log::SetOptions({i % 2 == 0 ? Format::Json : Format::Text, Level::Info});
    for (std::thread& thread : threads) thread.join();
  });
  ASSERT_EQ(writes.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN thread \d line \d+\n|)"
                         R"(\{"time":"[^"]+","level":"WARN","message":"thread \d line \d+"\}\n)");
  for (const std::string& w : writes) EXPECT_TRUE(std::regex_match(w, whole)) << w;
}

TEST(LogOptionsFromTheEnvironment, WordsInAnyCaseOrTheDefaultNamed) {
  struct Case {
    const char* format;
    const char* level;
    Format wantFormat;
    Level wantMinimum;
    const char* complaint;
  };
  const Case cases[] = {
      {"", "", Format::Text, Level::Info, ""},
      {"json", "debug", Format::Json, Level::Debug, ""},
      {"JSON", "Warn", Format::Json, Level::Warn, ""},
      {"text", "ERROR", Format::Text, Level::Error, ""},
      {"xml", "", Format::Text, Level::Info,
       R"(log: CLOUDFUNCTION_LOG_FORMAT is "xml": expected text or json; using text)"},
      {"json", "warning", Format::Json, Level::Info,
       R"(log: CLOUDFUNCTION_LOG_LEVEL is "warning": expected debug, info, warn or error; )"
       "using info"},
      {" json", "\"", Format::Text, Level::Info,
       R"(log: CLOUDFUNCTION_LOG_FORMAT is " json": expected text or json; using text; )"
       R"(log: CLOUDFUNCTION_LOG_LEVEL is "\"": expected debug, info, warn or error; using info)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + "|" + c.level);
    cf::log::ReadOptions read = cf::log::ParseOptions(c.format, c.level);
    EXPECT_EQ(read.options.format, c.wantFormat);
    EXPECT_EQ(read.options.minimum, c.wantMinimum);
    EXPECT_EQ(read.complaint, c.complaint);
  }
}

// Runs log_probe with exactly `env` and returns its standard error; the
// probe changes both variables in main, then logs a debug and a plain line.
std::string probeLines(const std::vector<std::string>& env) {
  std::string out = testsupport::runProbe(LOG_PROBE, env, 2);
  // Times vary: each line's time is replaced by T.
  out = std::regex_replace(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "T ");
  return std::regex_replace(out, std::regex(R"("time":"[^"]*")"), R"("time":T)");
}

TEST(LogOptionsFromTheEnvironment, ReadOnceAtStartUp) {
  EXPECT_EQ(probeLines({}), "T plain\n");
  EXPECT_EQ(probeLines({"CLOUDFUNCTION_LOG_FORMAT=json", "CLOUDFUNCTION_LOG_LEVEL=debug"}),
            "{\"time\":T,\"level\":\"DEBUG\",\"message\":\"debug\"}\n"
            "{\"time\":T,\"level\":\"INFO\",\"message\":\"plain\"}\n");
  EXPECT_EQ(probeLines({"CLOUDFUNCTION_LOG_LEVEL=verbose"}),
            "T log: CLOUDFUNCTION_LOG_LEVEL is \"verbose\": expected debug, info, warn or error; "
            "using info\n"
            "T plain\n");
}

}  // namespace
