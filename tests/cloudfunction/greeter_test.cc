/*
 * Sends literal JSON payloads through the handler hello and compares everything one invocation
 * gives back: the separate writes to standard output, the reply payload and the error. Payloads
 * that decode must produce two writes, a JSON string as reply and no error. Payloads that don't
 * decode must leave output and reply empty and carry the decoder's error instead. Both tests are
 * driven by tables, so a new behaviour is a new row, and the payload itself labels a failing row.
 */
#include "greeter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloudfunction/testing.h"

namespace {

namespace test = cloudfunction::test;

struct GreetingCase {
  std::string payload;
  std::string key1Line;  // the first line without "key1: " and the line feed
  std::string key2Line;
  std::string reply;
};

TEST(Greeter, PrintsBothLinesAndRepliesWithTheGreeting) {
  // Member names match in any letter case, a missing or null member leaves an empty string, and
  // the last duplicate wins: key1 "a" then key1 "b" prints b.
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
    test::Reply reply = test::Invoke(hello, c.payload);
    // Each line is one write of its own, the first before the second.
    const std::vector<std::string> lines = {"key1: " + c.key1Line + "\n",
                                            "key2: " + c.key2Line + "\n"};
    EXPECT_EQ(reply.StdoutWrites, lines);
    EXPECT_EQ(reply.Payload, c.reply);
    EXPECT_EQ(reply.Error, nullptr);
  }
}

struct FailureCase {
  std::string payload;
  std::string type;
  std::string message;
};

TEST(Greeter, UndecodableEventPrintsNothingAndReportsTheReadersError) {
  // The first mismatch in document order decides: with KEY2 before key1 the message is about key2,
  // spelled as the record declares it and not as the payload does.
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
    test::Reply reply = test::Invoke(hello, c.payload);
    EXPECT_TRUE(reply.StdoutWrites.empty());
    EXPECT_TRUE(reply.Payload.empty());
    // ASSERT and not EXPECT, because the next lines dereference the error; a null one ends the
    // test here.
    ASSERT_NE(reply.Error, nullptr);
    EXPECT_EQ(reply.Error->Type, c.type);
    EXPECT_EQ(reply.Error->Message, c.message);
    EXPECT_FALSE(reply.Error->ShouldExit);
  }
}

}  // namespace
