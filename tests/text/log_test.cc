/*
 * Checks the shape of log lines, their time prefix and the exit status of Fatal, reading ordinary
 * lines back through a pipe set as the logger's output.
 */
#include "cloudfunction/text/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "cloudfunction/environment/environment.h"

// The runtime's components, by their short names.
namespace environment = cloudfunction::environment;
namespace text = cloudfunction::text;

namespace {

// The pipe is read only after body returns, so what body logs must fit in the pipe's buffer. The
// write end is closed before reading, since read reports the end only once no writer is left.
std::string captureLines(void (*body)()) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  text::log::SetOutput(fds[1]);
  body();
  text::log::SetOutput(2);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(Log, LineFormat) {
  std::string out = captureLines([] {
    text::log::Output("first");
    // Already ends in a newline; the count of three lines below shows that no second one is added.
    text::log::Output("second\n");
    text::log::Printf("n=%d", 3);
  });
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 3u) << out;
  const char* messages[] = {"first", "second", "n=3"};
  for (size_t i = 0; i < 3; ++i) {
    // The prefix takes 20 characters: 10 for the date, 8 for the time and a space after each.
    ASSERT_GE(lines[i].size(), 20u);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), line)) << lines[i];
    EXPECT_EQ(lines[i].substr(20), messages[i]);
  }
}

TEST(Log, PrefixIsLocalTimePadded) {
  environment::Set("TZ", "UTC");
  tzset();
  EXPECT_EQ(text::log::Prefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(text::log::Prefix(1700000005), "2023/11/14 22:13:25 ");
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(text::log::Fatal("bye"), testing::ExitedWithCode(1), "bye");
}

}  // namespace
