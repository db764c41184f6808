// The function executables on real loopback sockets, as the platform's host
// drives them: exact bytes of fresh processes, the greeting over the wire,
// every rejected request the host can cause, calls side by side, the end of
// a connection, and start-up with its failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cloudfunction/messages/messages.h"
#include "harness.h"

// The runtime's components, by their short names.
namespace messages = cloudfunction::messages;
namespace record = cloudfunction::record;
namespace rpc = cloudfunction::rpc;
namespace invoke = cloudfunction::invoke;

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro and Clang with __has_feature. The Clang test is nested
// because a compiler without __has_feature could not parse it in the same condition. Where neither
// applies the name stays undefined and counts as 0 in #if.
#define CF_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CF_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

using namespace e2e;
using std::chrono::milliseconds;

messages::InvokeRequest invokeRequest(std::string_view payload) {
  messages::InvokeRequest req;
  req.Payload.assign(payload.begin(), payload.end());
  req.RequestId = "r1";
  // The deadline is ten seconds from the moment the request is built, cut to whole seconds, so up
  // to one second less remains. Build the request shortly before sending it.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  req.Deadline.Seconds =
      std::chrono::duration_cast<std::chrono::seconds>(deadline.time_since_epoch()).count();
  return req;
}

std::string textOf(const record::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A text as a value carries it, for texts under 128 bytes.
std::string wireText(std::string_view s) {
  // The length fits in one byte only below 128: "Function" becomes 08 and its eight letters.
  // Larger numbers need a leading count byte, as in FF 82.
  return std::string(1, static_cast<char>(s.size())) + std::string(s);
}

// The definition of Response that opens every fresh stream from the server.
const std::string kResponseDefinition =
    hex("3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03"
        " 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00"
        " 01 03 53 65 71 01 06 00"
        " 01 05 45 72 72 6F 72 01 0C 00 00 00");

// What a host sends for Ping with Seq 1 on a fresh connection.
const std::string kHostPing =
    hex("2F FF 81 03 01 01 07 52 65 71 75 65 73 74 01 FF 82 00"
        " 01 02 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00"
        " 14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 01 00"
        " 17 FF 83 03 01 01 0B 50 69 6E 67 52 65 71 75 65 73 74 01 FF 84 00 00 00"
        " 03 FF 84 00");

// The caller has to know how many messages to expect, since the connection stays open and no end
// of stream marks the last one.
std::string readMessages(RawConn& conn, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += conn.ReadMessage();
  return out;
}

class FreshProcess : public ::testing::Test {
 protected:
  // Declared before fn_, whose initializer uses it: members are initialized in order of
  // declaration. GoogleTest builds a new fixture for each test, so each gets its own process. That
  // matters because type ids depend on what a process sent first: 66 is PingResponse after a Ping
  // but InvokeResponse after an Invoke.
  uint16_t port_ = invoke::freeLoopbackPort();
  Function fn_{greeterPath(), std::to_string(port_)};
  void SetUp() override { fn_.Connect(port_); }  // waits until it accepts, then hangs up
};

TEST_F(FreshProcess, PingExchangeIsByteExactAndSecondConnectionSeesTheSameIds) {
  RawConn conn(port_);
  conn.Send(kHostPing);
  // Four messages: the definition of Response, the header value, the definition of PingResponse
  // and its empty value.
  std::string reply = readMessages(conn, 4);
  std::string expected =
      kResponseDefinition +
      hex("14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 01 00"
          " 18 FF 83 03 01 01 0C 50 69 6E 67 52 65 73 70 6F 6E 73 65 01 FF 84 00 00 00"
          " 03 FF 84 00");
  // The sum guards the hand-written bytes: each message is its length byte plus that many bytes,
  // so 59 + 21 + 25 + 4 = 109.
  ASSERT_EQ(expected.size(), 109u);
  EXPECT_EQ(toHex(reply), toHex(expected));

  // The second Ping on the connection carries values only.
  conn.Send(hex("14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 02 00 03 FF 84 00"));
  EXPECT_EQ(toHex(readMessages(conn, 2)),
            toHex(hex("14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 02 00"
                      " 03 FF 84 00")));

  // A second connection gets every definition again, with the process's
  // ids: Response 65 and PingResponse 66 kept, the Invoke types after them,
  // each record before the types of its fields and a list after its element.
  RawConn second(port_);
  HostStream host;
  second.Send(host.Header("Function.Invoke", 1).Put(invokeRequest(R"({"key1":"abc"})")).Take());
  // A negative id announces the definition of that type and a positive one a value. On the wire FF
  // 81 is the number 129, whose low bit marks a negative id: 129 / 2 is 64 and its complement is
  // -65. FF 82 is 130, which gives 65. Here the list has id 70 but is sent before its element, 69,
  // because ids and sending follow different orders.
  EXPECT_EQ(messageIds(readMessages(second, 7)),
            (std::vector<int64_t>{-65, 65, -67, -68, -70, -69, 67}));
}

TEST_F(FreshProcess, FirstInvokeReplyIsByteExact) {
  RawConn conn(port_);
  HostStream host;
  conn.Send(host.Header("Function.Invoke", 1).Put(invokeRequest(R"({"key1":"abc"})")).Take());
  // This name has 43 characters, which is the 2B that ends the hex text placed in front of it.
  std::string frameList = "[]*messages.InvokeResponse_Error_StackFrame";
  std::string expected =
      kResponseDefinition +
      hex("16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 01 00"
          " 33 FF 83 03 01 01 0E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 01 FF 84 00"
          " 01 02 01 07 50 61 79 6C 6F 61 64 01 0A 00 01 05 45 72 72 6F 72 01 FF 86 00 00 00"
          " 56 FF 85 03 01 01 14 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 5F 45 72 72 6F 72"
          " 01 FF 86 00"
          " 01 04 01 07 4D 65 73 73 61 67 65 01 0C 00 01 04 54 79 70 65 01 0C 00"
          " 01 0A 53 74 61 63 6B 54 72 61 63 65 01 FF 8A 00"
          " 01 0A 53 68 6F 75 6C 64 45 78 69 74 01 02 00 00 00"
          " 3A FF 89 02 01 01 2B") +
      frameList +
      hex("01 FF 8A 00 01 FF 88 00 00"
          " 28 FF 87 03 01 02 FF 88 00"
          " 01 03 01 04 50 61 74 68 01 0C 00 01 04 4C 69 6E 65 01 04 00"
          " 01 05 4C 61 62 65 6C 01 0C 00 00 00"
          " 11 FF 84 01 0C 22 48 65 6C 6C 6F 20 61 62 63 21 22 00");
  // The seven messages with their length bytes: 59 + 23 + 52 + 87 + 59 + 41 + 18 = 339.
  ASSERT_EQ(expected.size(), 339u);
  EXPECT_EQ(toHex(readMessages(conn, 7)), toHex(expected));
  EXPECT_EQ(fn_.Stdout(), "key1: abc\nkey2: \n");
}

TEST_F(FreshProcess, FirstErrorReplyEndsWithTheEmptyRecord) {
  RawConn conn(port_);
  HostStream host;
  conn.Send(host.Header("Function", 1).Put(messages::PingRequest{}).Take());
  // The header value by hand: type 65, then the method name, Seq 1 and the error text, each led by
  // its step from the previous field, and 00 as the end. It comes to 65 bytes, which wireText can
  // still prefix with a single length byte.
  std::string body = hex("FF 82 01") + wireText("Function") + hex("01 01 01") +
                     wireText("rpc: service/method request ill-formed: Function") + hex("00");
  // A failed call still has a body after its header, here a record with neither name nor fields,
  // so that the host reads two parts for each answer whether the call worked or not.
  std::string expected =
      kResponseDefinition + wireText(body) + hex("0A FF 83 03 01 02 FF 84 00 00 00 03 FF 84 00");
  EXPECT_EQ(toHex(readMessages(conn, 4)), toHex(expected));
}

// One greeter for the tests that do not depend on a fresh process.
class GreeterProcess : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The process and its collected output are shared by the tests,
  // so a test must not assume that standard output starts empty or that type ids are new.
  static void SetUpTestSuite() {
    port_ = invoke::freeLoopbackPort();
    fn_ = new Function(greeterPath(), std::to_string(port_));
    fn_->Connect(port_);
  }
  static void TearDownTestSuite() { delete fn_; }

  std::unique_ptr<rpc::HostConnection> connect() { return fn_->Connect(port_); }

  static inline uint16_t port_;
  static inline Function* fn_;
};

TEST_F(GreeterProcess, WorkedExamplesOverTheWire) {
  struct Case {
    std::string payload, stdoutText, reply;
  };
  // Keys match without regard to case, the last of two equal keys wins, null leaves a field empty
  // and unknown keys are skipped. The printed lines show the decoded text, while the reply is JSON
  // again and escapes "<", ">", "&", control characters and U+2028.
  const std::vector<Case> cases = {
      {R"({"key1":"World","key2":"Hi"})", "key1: World\nkey2: Hi\n", R"("Hello World!")"},
      {R"({"KEY1":"a","Key2":"b"})", "key1: a\nkey2: b\n", R"("Hello a!")"},
      {"{}", "key1: \nkey2: \n", R"("Hello !")"},
      {"null", "key1: \nkey2: \n", R"("Hello !")"},
      {R"({"key1":null})", "key1: \nkey2: \n", R"("Hello !")"},
      {R"({"key1":"a","key1":"b"})", "key1: b\nkey2: \n", R"("Hello b!")"},
      {R"({"key1":"x","other":[1,{"y":null}]})", "key1: x\nkey2: \n", R"("Hello x!")"},
      {R"({"key1":"<x&y>"})", "key1: <x&y>\nkey2: \n", R"("Hello \u003cx\u0026y\u003e!")"},
      {R"({"key1":"a\"b\\c\nd"})", "key1: a\"b\\c\nd\nkey2: \n", R"("Hello a\"b\\c\nd!")"},
      {R"({"key1":"\u0001"})", "key1: \x01\nkey2: \n", R"("Hello \u0001!")"},
      {R"({"key1":"\u2028"})", "key1: \xE2\x80\xA8\nkey2: \n", R"("Hello \u2028!")"},
      {R"({"key1":"é"})", "key1: é\nkey2: \n", R"("Hello é!")"},
  };
  auto conn = connect();
  uint64_t seq = 1;
  for (const Case& c : cases) {
    // The output has been growing since the suite began, so the text of this call is whatever
    // comes after the present size.
    size_t before = fn_->Stdout().size();
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_FALSE(
        conn->Call(request("Function.Invoke", seq), invokeRequest(c.payload), header, reply));
    EXPECT_EQ(header.Seq, seq);
    EXPECT_EQ(header.Error, "");
    EXPECT_EQ(textOf(reply.Payload), c.reply) << c.payload;
    EXPECT_EQ(reply.Error, nullptr) << c.payload;
    EXPECT_EQ(fn_->Stdout().substr(before), c.stdoutText) << c.payload;
    ++seq;
  }
}

TEST_F(GreeterProcess, UndecodableEventsGetErrorReportsAndPrintNothing) {
  struct Case {
    std::string payload, type, message;
  };
  // The third payload starts with a complete valid object. It must be refused as a whole, before
  // the handler prints anything, because of the stray character behind it.
  const std::vector<Case> cases = {
      {"", "SyntaxError", "unexpected end of JSON input"},
      {" \t\n", "SyntaxError", "unexpected end of JSON input"},
      {R"({"key1":"a"} x)", "SyntaxError", "invalid character 'x' after top-level value"},
  };
  auto conn = connect();
  for (const Case& c : cases) {
    size_t before = fn_->Stdout().size();
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_FALSE(
        conn->Call(request("Function.Invoke", 3), invokeRequest(c.payload), header, reply));
    EXPECT_EQ(header.Error, "");
    EXPECT_TRUE(reply.Payload.empty());
    ASSERT_NE(reply.Error, nullptr) << c.payload;
    EXPECT_EQ(reply.Error->Type, c.type);
    EXPECT_EQ(reply.Error->Message, c.message);
    // A bad event is an ordinary error: unlike a crash, it does not ask for the process to end.
    EXPECT_FALSE(reply.Error->ShouldExit);
    EXPECT_EQ(fn_->Stdout().size(), before);
  }
  // A type mismatch names the record field by its declared key.
  rpc::Response header;
  messages::InvokeResponse reply;
  // Both values have the wrong type. The report is about the one that comes first in the payload,
  // and it spells the key "key2" although the event says "KEY2".
  ASSERT_FALSE(conn->Call(request("Function.Invoke", 4), invokeRequest(R"({"KEY2":true,"key1":5})"),
                          header, reply));
  ASSERT_NE(reply.Error, nullptr);
  EXPECT_EQ(reply.Error->Type, "UnmarshalTypeError");
  EXPECT_EQ(reply.Error->Message.rfind("json: cannot unmarshal bool ", 0), 0u)
      << reply.Error->Message;
  EXPECT_NE(reply.Error->Message.find("DefineEvent.key2 of type string"), std::string::npos);
}

TEST_F(GreeterProcess, RejectedRequestsGetTheirErrorTextAndTheConnectionGoesOn) {
  struct Case {
    std::string serviceMethod, error;
  };
  // A name without a dot is ill-formed. With a dot, an unknown service is reported before the
  // method matters, and method names are case-sensitive: "Function.invoke" is not found. The error
  // repeats the name as it was received.
  const std::vector<Case> cases = {
      {"Function", "rpc: service/method request ill-formed: Function"},
      {"", "rpc: service/method request ill-formed: "},
      {"Foo.Invoke", "rpc: can't find service Foo.Invoke"},
      {".Invoke", "rpc: can't find service .Invoke"},
      {"a.b.Invoke", "rpc: can't find service a.b.Invoke"},
      {"Function.invoke", "rpc: can't find method Function.invoke"},
      {"Function.", "rpc: can't find method Function."},
  };
  auto conn = connect();
  // Each turn uses two numbers, the rejected call and the Ping after it: 100 and 101, then 102 and
  // 103. An answer to the wrong request would therefore show.
  uint64_t seq = 100;
  for (const Case& c : cases) {
    // Each rejected request's argument is consumed: the Ping right behind
    // it is served normally.
    rpc::Response header;
    messages::InvokeResponse ignored;
    ASSERT_FALSE(conn->Call(request(c.serviceMethod, seq), invokeRequest("{}"), header, ignored));
    EXPECT_EQ(header.ServiceMethod, c.serviceMethod);
    EXPECT_EQ(header.Seq, seq);
    EXPECT_EQ(header.Error, c.error);
    rpc::Response next;  // a field left out keeps its value: decode into a fresh record
    messages::PingResponse pong;
    ASSERT_FALSE(
        conn->Call(request("Function.Ping", seq + 1), messages::PingRequest{}, next, pong));
    EXPECT_EQ(next.Seq, seq + 1);
    EXPECT_EQ(next.Error, "");
    seq += 2;
  }
  EXPECT_EQ(fn_->Stdout().find("key1: {}"), std::string::npos);
}

// Host records that do not fit the function's InvokeRequest.
namespace wide {
// The three records share the name InvokeRequest because a record's name is part of the error text
// the tests compare. Separate namespaces keep the types apart.
struct InvokeRequest {
  // 2147483648 is 2^31, one more than the largest int32, which is the type the function decodes
  // into. The kind of number matches and only the value does not fit.
  int64_t MemoryLimitInMb = 2147483648;
  static constexpr auto Fields() {
    return record::fields(record::field("MemoryLimitInMb", &InvokeRequest::MemoryLimitInMb));
  }
};
}  // namespace wide
namespace unsignedlimit {
struct InvokeRequest {
  // The value 5 would fit; it is the unsigned type that must be refused.
  uint64_t MemoryLimitInMb = 5;
  static constexpr auto Fields() {
    return record::fields(record::field("MemoryLimitInMb", &InvokeRequest::MemoryLimitInMb));
  }
};
}  // namespace unsignedlimit
namespace nomatch {
struct InvokeRequest {
  // No field name agrees with the function's record, and the decoder treats that as an error
  // instead of yielding an empty request.
  std::string Foo = "x";
  static constexpr auto Fields() {
    return record::fields(record::field("Foo", &InvokeRequest::Foo));
  }
};
}  // namespace nomatch

TEST_F(GreeterProcess, UndecodableArgumentsGetTheDecodingFailureAndReadingGoesOn) {
  auto conn = connect();
  // Sends the unfitting record and then a good Invoke on the same connection. The second answer
  // proves that the refused argument was read to its end, as leftover bytes would be taken for the
  // next header. An ASSERT in here leaves only the lambda, not the test.
  auto expectRejected = [&](const auto& arg, const std::string& error) {
    rpc::Response header;
    messages::InvokeResponse ignored;
    ASSERT_FALSE(conn->Call(request("Function.Invoke", 9), arg, header, ignored));
    EXPECT_EQ(header.Seq, 9u);
    EXPECT_EQ(header.Error, error);
    rpc::Response next;
    messages::InvokeResponse reply;
    ASSERT_FALSE(conn->Call(request("Function.Invoke", 10), invokeRequest(R"({"key1":"next"})"),
                            next, reply));
    EXPECT_EQ(next.Error, "");
    EXPECT_EQ(textOf(reply.Payload), R"("Hello next!")");
  };
  expectRejected(wide::InvokeRequest{}, R"(value for "MemoryLimitInMb" out of range)");
  expectRejected(unsignedlimit::InvokeRequest{},
                 "wire: wrong type (int32) for received field InvokeRequest.MemoryLimitInMb");
  expectRejected(nomatch::InvokeRequest{},
                 "wire: type mismatch: no fields matched compiling decoder for InvokeRequest");
  // The body of a Ping may be any record.
  rpc::Response header;
  messages::PingResponse pong;
  // The record that Invoke refused just above passes here, since Ping does not match its argument
  // against a type.
  ASSERT_FALSE(conn->Call(request("Function.Ping", 11), nomatch::InvokeRequest{}, header, pong));
  EXPECT_EQ(header.Error, "");
}

TEST_F(GreeterProcess, TheEndOfTheStreamWhereTheArgumentShouldBe) {
  struct Case {
    std::string name;
    std::string after;  // what follows the header before the host closes
    std::string error;
  };
  // A stream that ends between messages gives "EOF", even after a definition, because a definition
  // is not yet the argument. An end within a message gives "unexpected EOF": 05 promises five
  // bytes and two follow, and FE promises a two-byte length of which one byte comes.
  const std::vector<Case> cases = {
      {"nothing", "", "EOF"},
      {"complete definitions",
       hex("17 FF 83 03 01 01 0B 50 69 6E 67 52 65 71 75 65 73 74 01 FF 84 00 00 00"), "EOF"},
      {"inside a message", hex("05 FF 84"), "unexpected EOF"},
      {"inside a length", hex("FE 01"), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [fd, err] = invoke::connectLoopback(port_);
    ASSERT_EQ(err, nullptr);
    rpc::HostConnection conn(fd);
    // Written as raw bytes because Call and Send would add an argument: the definition of Request
    // and a Ping header with Seq 5, nothing more.
    std::string header = hex(
        "2F FF 81 03 01 01 07 52 65 71 75 65 73 74 01 FF 82 00"
        " 01 02 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00"
        " 14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 05 00");
    std::string bytes = header + c.after;
    // MSG_NOSIGNAL turns a broken connection into a failed send; otherwise SIGPIPE could end the
    // whole test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    rpc::Response response;
    // Only the sending side was shut down, so the answer can still be read on this connection.
    ASSERT_FALSE(conn.ReadHeader(response));
    EXPECT_EQ(response.Seq, 5u);
    EXPECT_EQ(response.Error, c.error);
    ASSERT_FALSE(conn.DiscardBody());
    // Then the connection is closed.
    EXPECT_EQ(conn.ReadHeader(response)->Error(), "EOF");
  }
}

TEST_F(GreeterProcess, ClosingTheSendingSideAfterThreeRequestsGetsThreeAnswers) {
  auto conn = connect();
  for (uint64_t seq = 1; seq <= 3; ++seq)
    ASSERT_FALSE(conn->Send(request("Function.Invoke", seq),
                            invokeRequest(R"({"key1":")" + std::to_string(seq) + R"("})")));
  // Ends the requests while the answers can still arrive. The function has to finish the calls it
  // has read before it closes its side.
  ASSERT_FALSE(conn->CloseWrite());
  // Four slots let Seq 1 to 3 serve as the index, with slot 0 unused. Answers may come in any
  // order, so each is filed by its Seq, after the range check that guards the index.
  std::vector<std::string> replies(4);
  for (int i = 0; i < 3; ++i) {
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_FALSE(conn->ReadHeader(header));
    ASSERT_FALSE(conn->ReadBody(reply));
    ASSERT_LE(header.Seq, 3u);
    replies[header.Seq] = textOf(reply.Payload);
  }
  EXPECT_EQ(replies[1], R"("Hello 1!")");
  EXPECT_EQ(replies[2], R"("Hello 2!")");
  EXPECT_EQ(replies[3], R"("Hello 3!")");
  rpc::Response after;
  EXPECT_EQ(conn->ReadHeader(after)->Error(), "EOF");
}

// A host may send a whole batch before it reads any answer: the function
// reads on while the answers queue up, so the batch goes out in full.
TEST_F(GreeterProcess, ABatchOfLargeCallsSentBeforeReadingIsAllAnswered) {
  // 100 names of 200 KiB make about 20 MB in each direction. If the function stopped reading until
  // its answers were taken, both sides would wait for each other.
  constexpr uint64_t kCalls = 100;
  const std::string name(200 * 1024, 'b');
  auto conn = connect();
  // Sending runs in its own thread so that a send that blocks can be noticed by the wait below.
  // Nothing is read from the connection until the batch is out.
  auto sent = std::async(std::launch::async, [&] {
    for (uint64_t seq = 1; seq <= kCalls; ++seq) {
      if (conn->Send(request("Function.Invoke", seq),
                     invokeRequest(R"({"key1":")" + name + R"("})")))
        return false;
    }
    return true;
  });
  // The wait only tells a batch that goes out from one that stalls.
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the function stopped reading before any answer was read";
  ASSERT_TRUE(sent.get());
  for (uint64_t i = 0; i < kCalls; ++i) {
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_FALSE(conn->ReadHeader(header));
    ASSERT_FALSE(conn->ReadBody(reply));
    EXPECT_EQ(textOf(reply.Payload), "\"Hello " + name + "!\"");
  }
}

// Replies larger than the socket takes at once go out whole, one after
// another: the rest of each is sent when the socket has room again, however
// that report falls against the thread sending.
TEST_F(GreeterProcess, RepliesLargerThanTheSocketTakesGoOutWhole) {
  const std::string name(3 * 1024 * 1024, 'r');
  auto conn = connect();
  // Twenty calls in turn on one connection: bytes lost or repeated at the end of one reply would
  // spoil the reading of the next.
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_FALSE(conn->Call(request("Function.Invoke", seq),
                            invokeRequest(R"({"key1":")" + name + R"("})"), header, reply));
    // The nine extra bytes are six for "Hello ", one for "!" and two for the quotes, so 3145728
    // becomes 3145737.
    ASSERT_EQ(reply.Payload.size(), name.size() + 9) << "call " << seq;  // "Hello " and "!", quoted
  }
}

TEST_F(GreeterProcess, AnUndecodableFirstHeaderClosesWithoutAResponse) {
  RawConn conn(port_);
  // FF 84 names type 66. As the header cannot be decoded there is no Seq to answer, so not even
  // the definition of Response may arrive before the connection closes.
  conn.Send(hex("03 FF 84 00"));  // a value of a type never defined
  EXPECT_TRUE(conn.ClosedWithoutData());
}

// The sleeper function, whose calls take as long as their event says.
class SleeperProcess : public ::testing::Test {
 protected:
  // As in FreshProcess, the port must come before the process that is started with it. Nothing
  // waits for the start here, so each test begins with Connect.
  uint16_t port_ = invoke::freeLoopbackPort();
  Function fn_{sleeperPath(), std::to_string(port_)};
};

TEST_F(SleeperProcess, AQuickCallOvertakesASlowOneOnTheSameConnection) {
  auto conn = fn_.Connect(port_);
  // The slow call goes first, so a function that handled one call after another would answer 1 and
  // then 2. The reply repeats the milliseconds, which ties each payload to its call.
  ASSERT_FALSE(conn->Send(request("Function.Invoke", 1), invokeRequest(R"({"ms":800})")));
  ASSERT_FALSE(conn->Send(request("Function.Invoke", 2), invokeRequest(R"({"ms":0})")));
  std::vector<uint64_t> order;
  std::vector<std::string> payloads;
  for (int i = 0; i < 2; ++i) {
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_FALSE(conn->ReadHeader(header));
    ASSERT_FALSE(conn->ReadBody(reply));
    order.push_back(header.Seq);
    payloads.push_back(textOf(reply.Payload));
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(payloads, (std::vector<std::string>{"0", "800"}));
}

// Answers to requests read together go out together, but never wait for a
// slow call among them.
TEST_F(SleeperProcess, QuickAnswersReadWithASlowCallDoNotWaitForIt) {
  auto conn = fn_.Connect(port_);
  ASSERT_FALSE(conn->Queue(request("Function.Invoke", 1), invokeRequest(R"({"ms":0})")));
  ASSERT_FALSE(conn->Queue(request("Function.Invoke", 2), invokeRequest(R"({"ms":0})")));
  ASSERT_FALSE(conn->Queue(request("Function.Invoke", 3), invokeRequest(R"({"ms":2000})")));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(conn->Flush());
  std::vector<uint64_t> order;
  for (int i = 0; i < 3; ++i) {
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_FALSE(conn->ReadHeader(header));
    ASSERT_FALSE(conn->ReadBody(reply));
    order.push_back(header.Seq);
    // The margin only tells an answer sent at once from one held until the
    // slow call ends.
    if (i < 2) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000))
          << "seq " << header.Seq;
    }
  }
  // The quick calls may finish in either order (the first may itself run
  // long enough to move the reading, as under a sanitizer); the slow one
  // comes last.
  ASSERT_EQ(order.size(), 3u);
  std::sort(order.begin(), order.begin() + 2);
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3}));
}

// One call at a time wakes no ticker (the pool's watch for long calls): a
// call sent while a lone call runs is still answered at once.
TEST_F(SleeperProcess, ACallSentWhileALoneCallRunsIsAnsweredAtOnce) {
  auto conn = fn_.Connect(port_);
  rpc::Response header;
  messages::InvokeResponse reply;
  ASSERT_FALSE(
      conn->Call(request("Function.Invoke", 1), invokeRequest(R"({"ms":0})"), header, reply));
  // Long enough for the pool to go quiet, short enough that the answering
  // thread still waits on the connection.
  std::this_thread::sleep_for(milliseconds(1));
  ASSERT_FALSE(conn->Send(request("Function.Invoke", 2), invokeRequest(R"({"ms":2000})")));
  std::this_thread::sleep_for(milliseconds(100));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_FALSE(conn->Send(request("Function.Invoke", 3), invokeRequest(R"({"ms":0})")));
  ASSERT_FALSE(conn->ReadHeader(header));
  ASSERT_FALSE(conn->ReadBody(reply));
  EXPECT_EQ(header.Seq, 3u);
  // The margin only tells an answer at once from one behind the slow call.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, milliseconds(1000));
  ASSERT_FALSE(conn->ReadHeader(header));
  ASSERT_FALSE(conn->ReadBody(reply));
  EXPECT_EQ(header.Seq, 2u);
}

TEST_F(SleeperProcess, CallsRunSideBySideOnOneAndOnSeveralConnections) {
  constexpr int kConnections = 4;
  constexpr int kCallsEach = 50;
  std::vector<std::unique_ptr<rpc::HostConnection>> conns;
  for (int c = 0; c < kConnections; ++c) conns.push_back(fn_.Connect(port_));
  auto start = std::chrono::steady_clock::now();
  // The 200 calls are sent before the first answer is read, so reading cannot hold back a later
  // call. The numbers 0 to 49 repeat on each connection, as a Seq needs to be unique only within
  // its own.
  for (auto& conn : conns)
    for (uint64_t i = 0; i < kCallsEach; ++i)
      ASSERT_FALSE(conn->Send(request("Function.Invoke", i), invokeRequest(R"({"ms":200})")));
  int answered = 0;
  for (auto& conn : conns) {
    for (int i = 0; i < kCallsEach; ++i) {
      rpc::Response header;
      messages::InvokeResponse reply;
      ASSERT_FALSE(conn->ReadHeader(header));
      ASSERT_FALSE(conn->ReadBody(reply));
      EXPECT_EQ(textOf(reply.Payload), "200");
      ++answered;
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answered, kConnections * kCallsEach);
  // In turn they would take 40 s; side by side about one sleep.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST_F(SleeperProcess, AHostThatVanishesLosesItsAnswerAndNothingElse) {
  // Waits until the process accepts connections, because the bare connectLoopback below is tried
  // just once.
  fn_.Connect(port_);
  {
    auto [fd, err] = invoke::connectLoopback(port_);
    ASSERT_EQ(err, nullptr);
    rpc::HostConnection conn(fd);
    ASSERT_FALSE(conn.Send(request("Function.Invoke", 1), invokeRequest(R"({"ms":300})")));
    linger reset{1, 0};  // close with a reset, so the answer's write fails
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // The call sleeps 300 ms, so after 600 ms its answer has met the reset connection.
  std::this_thread::sleep_for(milliseconds(600));
  // No value means that the process has not ended. A write to a vanished host must neither stop it
  // nor, as checked at the end, leave a line on standard error.
  EXPECT_FALSE(fn_.Wait(milliseconds(0)).has_value());
  auto conn = fn_.Connect(port_);
  rpc::Response header;
  messages::PingResponse pong;
  ASSERT_FALSE(conn->Call(request("Function.Ping", 2), messages::PingRequest{}, header, pong));
  EXPECT_EQ(header.Error, "");
  EXPECT_EQ(fn_.Stderr(), "");
}

// Start-up.

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // A final newline adds no empty entry, so "a\n" gives one line, while a last line without a
  // newline is kept: "a\nb" gives two. Empty text gives none.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// An ASSERT that fails in here returns to the caller, which then carries on. The test is still
// marked as failed.
void expectPing(rpc::HostConnection& conn) {
  rpc::Response header;
  messages::PingResponse pong;
  ASSERT_FALSE(conn.Call(request("Function.Ping", 1), messages::PingRequest{}, header, pong));
  EXPECT_EQ(header.Error, "");
}

TEST(StartUp, FailuresWriteOneLogLineAndExitWithStatusOne) {
  // Hold a port so that binding it fails.
  auto [taken, heldPort] = holdLoopbackPort();
  // The holding descriptor is closed only at the end of the test; closed earlier, the port would
  // be free and the first case would start normally.
  std::string takenPort = std::to_string(heldPort);

  struct Case {
    std::string port, message;
  };
  // 70000 is above 65535, the highest port, and the 23-digit number does not fit in 64 bits; both
  // must be refused and not wrapped to some valid port. Text that is no number is treated as a
  // service name, hence the different message.
  const std::vector<Case> cases = {
      {takenPort, "listen tcp 127.0.0.1:" + takenPort + ": bind: address already in use"},
      {"70000", "listen tcp: address 70000: invalid port"},
      {"-1", "listen tcp: address -1: invalid port"},
      {"99999999999999999999999", "listen tcp: address 99999999999999999999999: invalid port"},
      {"no-such-service", "listen tcp: address no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    Function fn(greeterPath(), c.port);
    EXPECT_EQ(fn.Wait(), 1) << c.port;
    std::vector<std::string> got = lines(fn.Stderr());
    ASSERT_EQ(got.size(), 1u) << fn.Stderr();
    EXPECT_TRUE(isLogLine(got[0], c.message)) << got[0];
    EXPECT_EQ(fn.Stdout(), "");
  }
  ::close(taken);
}

TEST(StartUp, PlusPortListensOnThatPortAndPrintsNothing) {
  uint16_t port = invoke::freeLoopbackPort();
  // The leading plus sign must be read as part of the number. The address is checked as well, so
  // that the function listens on loopback alone.
  Function fn(greeterPath(), "+" + std::to_string(port));
  auto conn = fn.Connect(port);
  expectPing(*conn);
  EXPECT_EQ(listeningPort(fn.process().Pid()), std::make_pair(port, std::string("127.0.0.1")));
  EXPECT_EQ(fn.Stdout(), "");
  EXPECT_EQ(fn.Stderr(), "");
}

TEST(StartUp, ARestartedFunctionListensOnItsPortAgainAtOnce) {
  uint16_t port = invoke::freeLoopbackPort();
  {
    Function first(greeterPath(), std::to_string(port));
    auto conn = first.Connect(port);
    expectPing(*conn);
    // The function's side closes first, so its end of the connection
    // lingers on the port after it has gone.
    first.process().Stop();
    // Reading to the error shows that the function's side has closed while this end is still open,
    // which is what leaves the connection lingering on the port.
    rpc::Response none;
    EXPECT_NE(conn->ReadHeader(none), nullptr);
  }
  // On Linux such a lingering connection blocks a new bind to the port unless the socket allows
  // address reuse (SO_REUSEADDR).
  Function second(greeterPath(), std::to_string(port));
  auto conn = second.Connect(port);
  expectPing(*conn);
  EXPECT_EQ(second.Stderr(), "");
}

TEST(StartUp, WithoutAPortTheSystemPicksOneAndTheProcessStaysUp) {
  // The two cases are no port given at all and an empty one; both must behave alike.
  for (std::optional<std::string> port :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    Function fn(greeterPath(), port);
    std::pair<uint16_t, std::string> listening{0, ""};
    // Polls for at most 500 times 10 ms, about five seconds, because the chosen port can only be
    // learned from the running process.
    for (int i = 0; i < 500 && listening.first == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      listening = listeningPort(fn.process().Pid());
    }
    ASSERT_NE(listening.first, 0);
    EXPECT_EQ(listening.second, "127.0.0.1");
    auto conn = fn.Connect(listening.first);
    expectPing(*conn);
    // The process must still be running 200 ms after the Ping, with no status to report.
    EXPECT_FALSE(fn.Wait(milliseconds(200)).has_value());
    EXPECT_EQ(fn.Stdout(), "");
    EXPECT_EQ(fn.Stderr(), "");
  }
}

TEST(StartUp, ARejectedHandlerStillAnswersPingAndReportsEveryInvoke) {
  uint16_t port = invoke::freeLoopbackPort();
  // The two extra arguments must change nothing. The handler in this program is not a function,
  // and that shows only in the answers to Invoke: the process starts, stays silent and answers
  // Ping.
  Function fn(rejectedPath(), std::to_string(port), 0, {"ignored", "arguments"});
  auto conn = fn.Connect(port);
  expectPing(*conn);
  rpc::Response header;
  messages::InvokeResponse reply;
  ASSERT_FALSE(conn->Call(request("Function.Invoke", 2), invokeRequest("{}"), header, reply));
  // The call itself succeeds, so the header has no error. The fault of the handler is in the
  // reply, as it is for a failing event.
  EXPECT_EQ(header.Error, "");
  ASSERT_NE(reply.Error, nullptr);
  EXPECT_EQ(reply.Error->Type, "errorString");
  EXPECT_EQ(reply.Error->Message, "handler kind string is not func");
  EXPECT_TRUE(reply.Payload.empty());
  EXPECT_EQ(fn.Stderr(), "");
}

TEST(StartUp, RunningOutOfDescriptorsPausesAcceptingAndServesAgainOnceOneCloses) {
#if CF_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer's checks need descriptors of their own";
#endif
  // The descriptors the function holds when it listens, counted on a first
  // run; allowed one more, it fits one connection.
  long held = 0;
  {
    uint16_t probePort = invoke::freeLoopbackPort();
    Function probe(greeterPath(), std::to_string(probePort));
    probe.Connect(probePort).reset();
    // Gives the function time to notice that the probe connection closed and to release its
    // descriptor, which would otherwise be counted as held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string fdDir = "/proc/" + std::to_string(probe.process().Pid()) + "/fd";
    // The directory is opened by this process and not by the one being looked at, so the listing
    // does not add to the count.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fdDir)) ++held;
  }
  uint16_t port = invoke::freeLoopbackPort();
  Function fn(greeterPath(), std::to_string(port), held + 1);
  auto first = fn.Connect(port);
  ASSERT_NE(first, nullptr);
  rpc::Response header;
  messages::PingResponse pong;
  ASSERT_FALSE(first->Call(request("Function.Ping", 1), messages::PingRequest{}, header, pong));
  // The second waits in the listener's queue while accepting finds no
  // descriptor, and is answered once the first has gone.
  auto second = fn.Connect(port);
  ASSERT_NE(second, nullptr);
  // The system completes the connection and stores the bytes although the function has not
  // accepted it yet, so Connect and Send succeed at once.
  ASSERT_FALSE(second->Send(request("Function.Ping", 2), messages::PingRequest{}));
  // Leaves the function time to run into the failing accept before the first connection gives its
  // descriptor back. Without the wait there might be no pause to observe.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first.reset();
  ASSERT_FALSE(second->ReadHeader(header));
  EXPECT_EQ(header.Seq, 2u);
  ASSERT_FALSE(second->ReadBody(pong));
  std::vector<std::string> got = lines(fn.Stderr());
  // Exactly one line is expected for the whole pause, so retrying must not log the same failure
  // again and again.
  ASSERT_EQ(got.size(), 1u) << fn.Stderr();
  EXPECT_TRUE(isLogLine(got[0], "rpc.Serve: accept:accept tcp 127.0.0.1:" + std::to_string(port) +
                                    ": accept4: too many open files; retrying"))
      << got[0];
}

// The local host command, as README's ./run uses it: the reply alone on
// standard output, the function's own lines on standard error.
TEST(LocalHost, InvokesTheGreeterAndShowsItsLinesAndTheReply) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdoutText;
    std::string stderrHas;
  };
  // The status is 0 for an answer, 1 when the function reports an error and 2 for a wrong command
  // line. On an error nothing is expected on standard output; the message and type go to standard
  // error.
  const std::vector<Case> cases = {
      {{greeterPath(), R"({"key1":"World","key2":"Hi"})"},
       0,
       "\"Hello World!\"\n",
       "key1: World\nkey2: Hi\n"},
      {{greeterPath(), R"({"key1":5})"}, 1, "", "type: UnmarshalTypeError"},
      {{"--ping", greeterPath()}, 0, "pong in ", ""},
      {{"--repeat", "20", "--connections", "2", greeterPath(), "{}"},
       0,
       "calls: 20 over 2 connections",
       ""},
      {{rejectedPath(), "{}"},
       1,
       "",
       "error: handler kind string is not func\ntype: errorString\n"},
      {{"--no-such-option"}, 2, "", "unknown option --no-such-option"},
  };
  for (const Case& c : cases) {
    Function tool(invokePath(), std::nullopt, 0, c.args);
    EXPECT_EQ(tool.Wait(std::chrono::seconds(20)), c.status) << c.args[0] << tool.Stderr();
    // Only the start is compared, since times that vary follow texts such as "pong in ". An empty
    // expected text therefore matches whatever was written, here and in the search below.
    EXPECT_EQ(tool.Stdout().rfind(c.stdoutText, 0), 0u) << tool.Stdout();
    EXPECT_NE(tool.Stderr().find(c.stderrHas), std::string::npos) << tool.Stderr();
  }
}

}  // namespace
