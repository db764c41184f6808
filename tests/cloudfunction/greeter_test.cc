#include "greeter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cloudfunction/function.h"
#include "cloudfunction/handler.h"
#include "cloudfunction/messages/messages.h"

namespace {

namespace messages = cloudfunction::messages;

// Runs `f` with file descriptor 1 redirected to a socket that keeps the
// bounds of each write, and returns the writes in order.
std::vector<std::string> writesToStandardOutput(const std::function<void()>& f) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return {};
  }
  std::fflush(stdout);
  int saved = dup(1);
  dup2(ends[1], 1);
  close(ends[1]);
  f();
  dup2(saved, 1);
  close(saved);
  std::vector<std::string> writes;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    ssize_t n = recv(ends[0], buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    writes.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  close(ends[0]);
  return writes;
}

struct Outcome {
  std::vector<std::string> writes;
  messages::InvokeResponse response;
};

Outcome invokeGreeter(std::string_view payload) {
  cloudfunction::Function function(cloudfunction::newHandler(hello));
  messages::InvokeRequest request;
  request.Payload.assign(payload.begin(), payload.end());
  request.Deadline.Seconds = static_cast<int64_t>(std::time(nullptr)) + 3600;
  Outcome outcome;
  outcome.writes = writesToStandardOutput(
      [&] { EXPECT_EQ(function.Invoke(request, outcome.response), nullptr); });
  return outcome;
}

struct GreetingCase {
  std::string payload;
  std::string key1Line;  // the first line without "key1: " and the line feed
  std::string key2Line;
  std::string reply;
};

TEST(Greeter, PrintsBothLinesAndRepliesWithTheGreeting) {
  const GreetingCase cases[] = {
      {R"({"key1":"World","key2":"Hi"})", "World", "Hi", R"("Hello World!")"},
      {R"({"KEY1":"a","Key2":"b"})", "a", "b", R"("Hello a!")"},
      {"{}", "", "", R"("Hello !")"},
      {"null", "", "", R"("Hello !")"},
      {R"({"key1":null})", "", "", R"("Hello !")"},
      {R"({"key1":"a","key1":"b"})", "b", "", R"("Hello b!")"},
      {R"({"key1":"x","other":[1,{"y":null}]})", "x", "", R"("Hello x!")"},
      {R"({"key1":"<x&y>"})", "<x&y>", "", R"("Hello \u003cx\u0026y\u003e!")"},
      {R"({"key1":"a\"b\\c\nd"})", "a\"b\\c\nd", "", R"("Hello a\"b\\c\nd!")"},
      {R"({"key1":"\u0001"})", "\x01", "", R"("Hello \u0001!")"},
      {R"({"key1":"\u2028"})", "\xE2\x80\xA8", "", R"("Hello \u2028!")"},
      {"{\"key1\":\"\xC3\xA9\"}", "\xC3\xA9", "", "\"Hello \xC3\xA9!\""},
      {R"({"key1":"%d %s"})", "%d %s", "", R"("Hello %d %s!")"},
  };
  for (const GreetingCase& c : cases) {
    SCOPED_TRACE(c.payload);
    Outcome outcome = invokeGreeter(c.payload);
    const std::vector<std::string> lines = {"key1: " + c.key1Line + "\n",
                                            "key2: " + c.key2Line + "\n"};
    EXPECT_EQ(outcome.writes, lines);
    EXPECT_EQ(std::string(outcome.response.Payload.begin(), outcome.response.Payload.end()),
              c.reply);
    EXPECT_EQ(outcome.response.Error, nullptr);
  }
}

struct FailureCase {
  std::string payload;
  std::string type;
  std::string message;
};

TEST(Greeter, UndecodableEventPrintsNothingAndReportsTheReadersError) {
  const FailureCase cases[] = {
      {"", "SyntaxError", "unexpected end of JSON input"},
      {" \t\r\n", "SyntaxError", "unexpected end of JSON input"},
      {R"({"key1":"a"} x)", "SyntaxError", "invalid character 'x' after top-level value"},
      {R"({"key1":5})", "UnmarshalTypeError",
       "json: cannot unmarshal number into record field DefineEvent.key1 of type string"},
      {R"({"KEY2":true,"key1":5})", "UnmarshalTypeError",
       "json: cannot unmarshal bool into record field DefineEvent.key2 of type string"},
      {"[1,2]", "UnmarshalTypeError",
       "json: cannot unmarshal array into value of type main.DefineEvent"},
      {R"("hi")", "UnmarshalTypeError",
       "json: cannot unmarshal string into value of type main.DefineEvent"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.payload);
    Outcome outcome = invokeGreeter(c.payload);
    EXPECT_TRUE(outcome.writes.empty());
    EXPECT_TRUE(outcome.response.Payload.empty());
    ASSERT_NE(outcome.response.Error, nullptr);
    EXPECT_EQ(outcome.response.Error->Type, c.type);
    EXPECT_EQ(outcome.response.Error->Message, c.message);
    EXPECT_FALSE(outcome.response.Error->ShouldExit);
  }
}

}  // namespace
