// The writing side: integer forms, the bytes of every reply the function
// sends and of every request a host sends, type ids in a fresh process and
// on later streams, and the failures of Encode.
#include "cloudfunction/wire/wire_encoder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_decoder.h"
#include "cloudfunction/wire/wire_definitions.h"
#include "cloudfunction/wire/wire_format.h"
#include "cloudfunction/wire/wire_registry.h"
#include "memory_stream.h"
#include "wire_bytes.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace record = cloudfunction::record;

namespace cloudfunction::wire {
namespace {

using namespace cloudfunction::messages;
using testing::Hex;
using testing::MemorySink;
using testing::MemorySource;
using testing::ToHex;
// The RPC header records make realistic streams to encode.
using rpc::EmptyRecord;
using rpc::Request;
using rpc::Response;

TEST(WireIntegers, Forms) {
  struct Case {
    uint64_t value;
    const char* bytes;
  };
  for (Case c : std::vector<Case>{{0, "00"},
                                  {127, "7F"},
                                  {128, "FF 80"},
                                  {255, "FF FF"},
                                  {256, "FE 01 00"},
                                  {UINT64_MAX, "F8 FF FF FF FF FF FF FF FF"}}) {
    std::string out;
    wire::AppendUint(out, c.value);
    EXPECT_EQ(ToHex(out), c.bytes) << c.value;
    std::string bytes = Hex(c.bytes);
    wire::Input in{reinterpret_cast<const uint8_t*>(bytes.data()),
                   reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size())};
    uint64_t back = 1;
    EXPECT_EQ(wire::ReadUint(in, back), nullptr);
    EXPECT_EQ(back, c.value);
  }
  struct SignedCase {
    int64_t value;
    const char* bytes;
  };
  for (SignedCase c : std::vector<SignedCase>{{0, "00"},
                                              {1, "02"},
                                              {-1, "01"},
                                              {63, "7E"},
                                              {-64, "7F"},
                                              {64, "FF 80"},
                                              {65, "FF 82"},
                                              {-65, "FF 81"},
                                              {66, "FF 84"},
                                              {-66, "FF 83"},
                                              {128, "FE 01 00"},
                                              {INT64_MIN, "F8 FF FF FF FF FF FF FF FF"},
                                              {INT64_MAX, "F8 FF FF FF FF FF FF FF FE"}}) {
    std::string out;
    wire::AppendInt(out, c.value);
    EXPECT_EQ(ToHex(out), c.bytes) << c.value;
    std::string bytes = Hex(c.bytes);
    wire::Input in{reinterpret_cast<const uint8_t*>(bytes.data()),
                   reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size())};
    int64_t back = 1;
    EXPECT_EQ(wire::ReadInt(in, back), nullptr);
    EXPECT_EQ(back, c.value);
  }
  // Longer forms than needed are read all the same.
  for (const char* longer : {"FF 01", "FE 00 01", "F8 00 00 00 00 00 00 00 01"}) {
    std::string bytes = Hex(longer);
    wire::Input in{reinterpret_cast<const uint8_t*>(bytes.data()),
                   reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size())};
    uint64_t back = 0;
    EXPECT_EQ(wire::ReadUint(in, back), nullptr);
    EXPECT_EQ(back, 1u) << longer;
  }
}

// One stream written through a fresh registry, as in a fresh process.
struct Stream {
  explicit Stream(WireRegistry& registry) : writer(sink), encoder(writer, registry) {}
  template <class T>
  void Encode(const T& value) {
    ASSERT_EQ(encoder.Encode(value), nullptr);
  }
  // Everything written since the last call.
  std::string Take() {
    EXPECT_EQ(writer.Flush(), nullptr);
    std::string out = sink.bytes();
    sink.clear();
    return out;
  }
  MemorySink sink;
  BufferedWriter writer;
  WireEncoder encoder;
};

// The (id, name) of each definition message in a stream, in order.
std::vector<std::pair<int64_t, std::string>> Definitions(const std::string& stream) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto at = reinterpret_cast<const uint8_t*>(stream.data());
  auto end = at + stream.size();
  while (at < end) {
    wire::Input in{at, end};
    uint64_t length = 0;
    EXPECT_EQ(wire::ReadUint(in, length), nullptr);
    wire::Input body{in.at, in.at + length};
    at = in.at + length;
    int64_t id = 0;
    EXPECT_EQ(wire::ReadInt(body, id), nullptr);
    if (id >= 0) continue;
    body.at += 2;  // the step to Record or List, the step to Common
    std::string name;
    if (*body.at++ == 1) {
      uint64_t n = 0;
      EXPECT_EQ(wire::ReadUint(body, n), nullptr);
      name.assign(reinterpret_cast<const char*>(body.at), n);
    }
    out.emplace_back(-id, name);
  }
  return out;
}

const std::string kResponseDef =
    Hex("3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03"
        " 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00"
        " 01 05 45 72 72 6F 72 01 0C 00 00 00");
const std::string kPingResponseDef =
    Hex("18 FF 83 03 01 01 0C 50 69 6E 67 52 65 73 70 6F 6E 73 65 01 FF 84 00 00 00");
const std::string kGreeting = "\"Hello abc!\"";

record::Bytes Bytes(std::string_view s) { return record::Bytes(s.begin(), s.end()); }

TEST(WireEncoder, PingExchangeOfAFreshProcess) {
  WireRegistry registry;
  Stream s(registry);
  s.Encode(Response{"Function.Ping", 1, ""});
  s.Encode(PingResponse{});
  std::string first = s.Take();
  EXPECT_EQ(first.size(), 109u);
  EXPECT_EQ(
      ToHex(first),
      ToHex(kResponseDef + Hex("14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 01 00") +
            kPingResponseDef + Hex("03 FF 84 00")));

  s.Encode(Response{"Function.Ping", 2, ""});
  s.Encode(PingResponse{});
  EXPECT_EQ(ToHex(s.Take()),
            "14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 02 00 "
            "03 FF 84 00");

  // Seq 0 leaves Seq out as well.
  s.Encode(Response{"Function.Ping", 0, ""});
  EXPECT_EQ(ToHex(s.Take()), "12 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 00");

  // A later stream of the same process gets the same definitions and ids.
  Stream later(registry);
  later.Encode(Response{"Function.Ping", 1, ""});
  later.Encode(PingResponse{});
  EXPECT_EQ(ToHex(later.Take()), ToHex(first));
}

TEST(WireEncoder, InvokeReplyOfAFreshProcess) {
  WireRegistry registry;
  Stream s(registry);
  s.Encode(Response{"Function.Invoke", 1, ""});
  InvokeResponse reply;
  reply.Payload = Bytes(kGreeting);
  s.Encode(reply);
  std::string stream = s.Take();
  EXPECT_EQ(stream.size(), 339u);
  const std::string expected =
      kResponseDef +
      Hex("16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 01 00"
          " 33 FF 83 03 01 01 0E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 01 FF 84 00"
          " 01 02 01 07 50 61 79 6C 6F 61 64 01 0A 00 01 05 45 72 72 6F 72 01 FF 86 00 00 00"
          " 56 FF 85 03 01 01 14 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 5F 45 72 72 6F 72"
          " 01 FF 86 00 01 04 01 07 4D 65 73 73 61 67 65 01 0C 00 01 04 54 79 70 65 01 0C 00"
          " 01 0A 53 74 61 63 6B 54 72 61 63 65 01 FF 8A 00"
          " 01 0A 53 68 6F 75 6C 64 45 78 69 74 01 02 00 00 00"
          " 3A FF 89 02 01 01 2B") +
      "[]*messages.InvokeResponse_Error_StackFrame" +
      Hex("01 FF 8A 00 01 FF 88 00 00"
          " 28 FF 87 03 01 02 FF 88 00 01 03 01 04 50 61 74 68 01 0C 00"
          " 01 04 4C 69 6E 65 01 04 00 01 05 4C 61 62 65 6C 01 0C 00 00 00"
          " 11 FF 84 01 0C 22 48 65 6C 6C 6F 20 61 62 63 21 22 00");
  EXPECT_EQ(ToHex(stream), ToHex(expected));

  // Value forms, now that the definitions have been sent.
  auto report = std::make_shared<InvokeResponse_Error>();
  report->Message = "EOF";
  report->Type = "errorString";
  report->StackTrace.push_back(std::make_shared<InvokeResponse_Error_StackFrame>(
      InvokeResponse_Error_StackFrame{"greeter/main", 17, "hello"}));
  report->ShouldExit = true;
  s.Encode(InvokeResponse{{}, report});
  std::string crash = s.Take();
  EXPECT_EQ(crash.size(), 52u);
  EXPECT_EQ(ToHex(crash),
            "33 FF 84 02 01 03 45 4F 46 01 0B 65 72 72 6F 72 53 74 72 69 6E 67 01 01 01 0C 67 72 "
            "65 65 74 65 72 2F 6D 61 69 6E 01 22 01 05 68 65 6C 6C 6F 00 01 01 00 00");
  s.Encode(InvokeResponse{{}, std::make_shared<InvokeResponse_Error>()});
  EXPECT_EQ(ToHex(s.Take()), "05 FF 84 02 00 00");

  // A Ping reply later in the process takes the next id.
  s.Encode(PingResponse{});
  EXPECT_EQ(Definitions(s.Take()),
            (std::vector<std::pair<int64_t, std::string>>{{70, "PingResponse"}}));
}

TEST(WireEncoder, IdsFollowTheOrderOfFirstUse) {
  WireRegistry registry;
  Stream s(registry);
  s.Encode(Response{});
  s.Encode(PingResponse{});
  s.Encode(InvokeResponse{});  // the error report's definitions come although Error is absent
  using Defs = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(Definitions(s.Take()), (Defs{{65, "Response"},
                                         {66, "PingResponse"},
                                         {67, "InvokeResponse"},
                                         {68, "InvokeResponse_Error"},
                                         {70, "[]*messages.InvokeResponse_Error_StackFrame"},
                                         {69, ""}}));

  // An error reply's empty record takes the next id, and has no name.
  s.Encode(Response{"Foo.Bar", 3, "rpc: can't find service Foo.Bar"});
  s.Encode(EmptyRecord{});
  EXPECT_EQ(ToHex(s.Take()),
            ToHex(testing::Value(65, "\x01" + testing::Text("Foo.Bar") + "\x01\x03\x01" +
                                         testing::Text("rpc: can't find service Foo.Bar") +
                                         std::string(1, '\0')) +
                  Hex("0A FF 8D 03 01 02 FF 8E 00 00 00 03 FF 8E 00")));
}

TEST(WireEncoder, ErrorReplyOfAFreshProcessEndsWithTheEmptyRecord) {
  WireRegistry registry;
  Stream s(registry);
  s.Encode(Response{"Function", 1, "rpc: service/method request ill-formed: Function"});
  s.Encode(EmptyRecord{});
  std::string stream = s.Take();
  EXPECT_EQ(ToHex(stream.substr(0, kResponseDef.size())), ToHex(kResponseDef));
  EXPECT_TRUE(stream.ends_with(Hex("0A FF 83 03 01 02 FF 84 00 00 00 03 FF 84 00")));
}

TEST(WireEncoder, HostRequests) {
  WireRegistry registry;
  Stream s(registry);
  s.Encode(Request{"Function.Ping", 1});
  s.Encode(PingRequest{});
  EXPECT_EQ(ToHex(s.Take()),
            "2F FF 81 03 01 01 07 52 65 71 75 65 73 74 01 FF 82 00 01 02 01 0D 53 65 72 76 69 63 "
            "65 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00 "
            "14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 01 00 "
            "17 FF 83 03 01 01 0B 50 69 6E 67 52 65 71 75 65 73 74 01 FF 84 00 00 00 "
            "03 FF 84 00");

  InvokeRequest request;
  request.Payload = Bytes(R"({"key1":"abc"})");
  request.RequestId = "r1";
  request.Deadline.Seconds = 100;
  request.MemoryLimitInMb = 128;
  request.TimeLimitInMs = 900;
  s.Encode(request);
  using testing::RecordDef;
  EXPECT_EQ(ToHex(s.Take()),
            ToHex(RecordDef(67, "InvokeRequest",
                            {{"Payload", 5},
                             {"RequestId", 6},
                             {"TraceId", 6},
                             {"Deadline", 68},
                             {"InvokedFunctionUnique", 6},
                             {"ClientContext", 5},
                             {"Namespace", 6},
                             {"FunctionName", 6},
                             {"FunctionVersion", 6},
                             {"MemoryLimitInMb", 2},
                             {"TimeLimitInMs", 2},
                             {"Environment", 6}}) +
                  RecordDef(68, "InvokeRequest_Timestamp", {{"Seconds", 2}, {"Nanos", 2}}) +
                  Hex("24 FF 86 01 0E 7B 22 6B 65 79 31 22 3A 22 61 62 63 22 7D 01 02 72 31 02 01 "
                      "FF C8 00 06 FE 01 00 01 FE 07 08 00")));
}

TEST(WireEncoder, AbsentListElementWritesOnlyTheDefinitions) {
  WireRegistry registry;
  Stream s(registry);
  auto report = std::make_shared<InvokeResponse_Error>();
  report->StackTrace.push_back(nullptr);
  errors::Error err = s.encoder.Encode(InvokeResponse{{}, report});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "wire: encodeArray: nil element");
  std::string written = s.Take();
  EXPECT_EQ(Definitions(written).size(), 4u);
  // The definitions count as sent: the next value comes alone.
  s.Encode(InvokeResponse{});
  EXPECT_EQ(ToHex(s.Take()), "03 FF 82 00");
  (void)written;
}

TEST(WireEncoder, BodyAtTheLimitIsRefused) {
  WireRegistry registry;
  MemorySink sink;
  BufferedWriter writer(sink);
  WireEncoder encoder(writer, registry, /*maxBody=*/20);
  // Response "Function.Ping" with Seq 1 has a body of exactly 20 bytes.
  errors::Error err = encoder.Encode(Response{"Function.Ping", 1, ""});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "wire: encoder: message too big");
  ASSERT_EQ(writer.Flush(), nullptr);
  EXPECT_EQ(ToHex(sink.bytes()), ToHex(kResponseDef));
  // Each Encode starts afresh.
  EXPECT_EQ(encoder.Encode(Response{"Function.Ping", 0, ""}), nullptr);
}

// The size a message is given before it is written is exactly what its
// value takes, for every kind of field.
TEST(WireEncoder, EncodedSizeIsTheLengthOfTheEncoding) {
  auto report = std::make_shared<InvokeResponse_Error>();
  report->Message = std::string(300, 'm');
  report->Type = "errorString";
  report->StackTrace.push_back(std::make_shared<InvokeResponse_Error_StackFrame>(
      InvokeResponse_Error_StackFrame{"p", -70000, "label"}));
  report->ShouldExit = true;
  InvokeRequest request;
  request.Payload = Bytes(std::string(130, 'p'));
  request.Deadline = {-1, 1'000'000'000};
  request.MemoryLimitInMb = 128;
  const std::vector<InvokeResponse> replies = {
      {}, {Bytes("x"), nullptr}, {Bytes(std::string(200000, 'x')), report}, {{}, report}};
  for (const InvokeResponse& reply : replies) {
    std::string out;
    ASSERT_EQ(wire::EncodeValue(out, schema::Of<InvokeResponse>(), &reply), nullptr);
    std::size_t size = 0;
    ASSERT_EQ(wire::EncodedSize(schema::Of<InvokeResponse>(), &reply, size), nullptr);
    EXPECT_EQ(size, out.size());
  }
  std::string out;
  ASSERT_EQ(wire::EncodeValue(out, schema::Of<InvokeRequest>(), &request), nullptr);
  std::size_t size = 0;
  ASSERT_EQ(wire::EncodedSize(schema::Of<InvokeRequest>(), &request, size), nullptr);
  EXPECT_EQ(size, out.size());
}

// A large message goes to the stream with the buffer it was encoded into,
// after whatever was buffered before it, and small ones are copied as
// before: the bytes are those of a stream that copies everything.
TEST(WireEncoder, ALargeMessageKeepsItsBufferAndItsPlaceInTheStream) {
  struct PieceSink final : ByteSink {
    errors::Error Write(std::string_view bytes) override {
      stream.append(bytes);
      return nullptr;
    }
    errors::Error WriteOwned(std::string&& bytes, std::size_t from) override {
      ++owned;
      stream.append(bytes, from);
      return nullptr;
    }
    std::string stream;
    int owned = 0;
  };
  InvokeResponse big;
  big.Payload = Bytes(std::string(300000, 'b'));
  InvokeResponse small;
  small.Payload = Bytes(kGreeting);

  WireRegistry registry;
  PieceSink pieces;
  BufferedWriter writer(pieces);
  WireEncoder encoder(writer, registry);
  Stream copied(registry);
  for (const InvokeResponse* reply : {&small, &big, &small, &big}) {
    ASSERT_EQ(encoder.Encode(Response{"Function.Invoke", 1, ""}), nullptr);
    ASSERT_EQ(encoder.Encode(*reply), nullptr);
    copied.Encode(Response{"Function.Invoke", 1, ""});
    copied.Encode(*reply);
  }
  ASSERT_EQ(writer.Flush(), nullptr);
  EXPECT_EQ(pieces.owned, 2);
  const std::string expected = copied.Take();
  ASSERT_EQ(pieces.stream.size(), expected.size());
  EXPECT_TRUE(pieces.stream == expected);
}

// A sink that offers room of its own gets each small message encoded in
// place, whole and in order: the bytes are those of a stream that copies
// everything. Definitions, large messages and whatever follows bytes still
// buffered in the writer come through Write; a refused value leaves nothing.
TEST(WireEncoder, SmallMessagesAreEncodedInTheSinksOwnRoom) {
  struct RoomSink final : ByteSink {
    errors::Error Write(std::string_view bytes) override {
      EXPECT_EQ(stream.size(), promised);  // the last room was filled exactly
      stream.append(bytes);
      promised = stream.size();
      ++writes;
      return nullptr;
    }
    std::string* AppendRoom(std::size_t n) override {
      EXPECT_EQ(stream.size(), promised);
      promised = stream.size() + n;
      ++rooms;
      return &stream;
    }
    std::string stream;
    std::size_t promised = 0;
    int writes = 0;
    int rooms = 0;
  };
  InvokeResponse big;  // past the stream's limit
  big.Payload = Bytes(std::string(300000, 'b'));
  InvokeResponse medium;  // past the size that hands a message over whole
  medium.Payload = Bytes(std::string(100000, 'm'));
  InvokeResponse small;
  small.Payload = Bytes(kGreeting);
  auto report = std::make_shared<InvokeResponse_Error>();
  report->StackTrace.push_back(nullptr);
  InvokeResponse absent{{}, report};

  struct Case {
    std::size_t buffer;  // the writer's own capacity
    int rooms;           // messages encoded in place
  };
  // Unbuffered, as the send queue's writer is: every small value message in
  // place. Buffered: only those after the large message has taken what
  // waited in the writer along, and before more bytes wait there again.
  for (const Case& c : {Case{0, 8}, Case{4096, 3}}) {
    SCOPED_TRACE(c.buffer);
    WireRegistry registry;
    RoomSink sink;
    BufferedWriter writer(sink, c.buffer);
    WireEncoder encoder(writer, registry, /*maxBody=*/200000);
    MemorySink copiedSink;
    BufferedWriter copiedWriter(copiedSink);
    WireEncoder copied(copiedWriter, registry, /*maxBody=*/200000);
    auto both = [&](const auto& value) {
      errors::Error err = encoder.Encode(value);
      errors::Error expected = copied.Encode(value);
      ASSERT_EQ(err == nullptr, expected == nullptr);
      if (err) {
        EXPECT_EQ(err->Error(), expected->Error());
      }
    };
    both(Response{"Function.Ping", 1, ""});
    for (const InvokeResponse* reply : {&small, &big, &medium, &small, &absent}) {
      both(Response{"Function.Invoke", 2, ""});
      both(*reply);
    }
    ASSERT_EQ(writer.Flush(), nullptr);
    ASSERT_EQ(copiedWriter.Flush(), nullptr);
    EXPECT_EQ(sink.rooms, c.rooms);
    EXPECT_EQ(sink.stream.size(), sink.promised);
    EXPECT_EQ(ToHex(sink.stream), ToHex(copiedSink.bytes()));
  }
}

TEST(WireEncoder, ConcurrentStreamsAgreeOnIds) {
  WireRegistry registry;
  constexpr int kStreams = 8;
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<Stream>(registry));
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2) streams[i]->Encode(PingResponse{});
      streams[i]->Encode(InvokeResponse{});
      streams[i]->Encode(PingResponse{});
    });
  }
  for (auto& t : threads) t.join();
  std::map<std::string, int64_t> ids;
  for (auto& s : streams) {
    for (auto& [id, name] : Definitions(s->Take())) {
      auto [it, added] = ids.emplace(name, id);
      EXPECT_EQ(it->second, id) << name;
    }
  }
  EXPECT_EQ(ids.size(), 5u);
}

// A sink that offers its own string as room, as the send queue does, and
// checks that each room is filled exactly.
struct RoomOfItsOwn final : ByteSink {
  errors::Error Write(std::string_view bytes) override {
    EXPECT_EQ(stream.size(), promised);
    stream.append(bytes);
    promised = stream.size();
    return nullptr;
  }
  std::string* AppendRoom(std::size_t n) override {
    EXPECT_EQ(stream.size(), promised);
    promised = stream.size() + n;
    return &stream;
  }
  std::string stream;
  std::size_t promised = 0;
};

// Each value message is the value as EncodeValue writes it, after its
// length and id, whatever the sizes that came before: the buffer a value
// is encoded into first grows and is reused across lengths of one and
// more bytes, the sizes it grows at and the size from which a message is
// handed over whole; one message at a time and a header with its body.
TEST(WireEncoder, EveryMessageIsItsValueFramedWhateverCameBefore) {
  const std::vector<std::size_t> payloads = {12, 0,     100,   113,   114,   5000,
                                             3,  65500, 65524, 65525, 70000, 60000,
                                             1,  4096,  4090,  8200,  300,   131072};
  WireRegistry registry;
  const int64_t responseId = registry.Resolve(schema::Of<Response>()).id;
  const int64_t replyId = registry.Resolve(schema::Of<InvokeResponse>()).id;
  auto framed = [](int64_t id, const schema::Type& type, const void* value) {
    std::string bytes;
    EXPECT_EQ(wire::EncodeValue(bytes, type, value), nullptr);
    return testing::Value(id, bytes);
  };
  struct Sink {
    std::size_t buffer;  // the writer's own capacity
    bool room;           // the sink offers room of its own
  };
  for (const Sink& kind : {Sink{0, true}, Sink{0, false}, Sink{4096, false}}) {
    for (bool pairs : {false, true}) {
      SCOPED_TRACE(::testing::Message() << kind.buffer << " " << kind.room << " " << pairs);
      RoomOfItsOwn room;
      MemorySink plain;
      BufferedWriter writer(kind.room ? static_cast<ByteSink&>(room) : plain, kind.buffer);
      WireEncoder encoder(writer, registry);
      ASSERT_EQ(encoder.Encode(Response{}), nullptr);  // the definitions go first
      ASSERT_EQ(encoder.Encode(InvokeResponse{}), nullptr);
      ASSERT_EQ(writer.Flush(), nullptr);
      const std::size_t definitions = kind.room ? room.stream.size() : plain.bytes().size();
      std::string expected;
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        const Response header{"Function.Invoke", i * 1000, i % 2 ? "" : "failed"};
        const InvokeResponse reply{Bytes(std::string(payloads[i], static_cast<char>('a' + i % 26))),
                                   nullptr};
        if (pairs) {
          bool headerFailed = true;
          ASSERT_EQ(
              encoder.EncodeWithBody(header, schema::Of<InvokeResponse>(), &reply, headerFailed),
              nullptr);
          EXPECT_FALSE(headerFailed);
        } else {
          ASSERT_EQ(encoder.Encode(header), nullptr);
          ASSERT_EQ(encoder.Encode(reply), nullptr);
        }
        expected += framed(responseId, schema::Of<Response>(), &header) +
                    framed(replyId, schema::Of<InvokeResponse>(), &reply);
      }
      ASSERT_EQ(writer.Flush(), nullptr);
      const std::string& stream = kind.room ? room.stream : plain.bytes();
      ASSERT_EQ(stream.size(), definitions + expected.size());
      EXPECT_TRUE(stream.substr(definitions) == expected);
    }
  }
}

// A header with its body writes what Encode(header) and then EncodeAs
// would, and fails where they would: definitions a stream has not had, a
// value too big or with an absent element, a body handed over whole.
TEST(WireEncoder, AHeaderWithItsBodyIsEncodedAsTheTwoOneAfterTheOther) {
  auto absent = std::make_shared<InvokeResponse_Error>();
  absent->StackTrace.push_back(nullptr);
  struct Case {
    const char* name;
    uint64_t maxBody;
    Response header;
    InvokeResponse body;
  };
  const std::vector<Case> cases = {
      {"small", kMaxMessageBody, {"Function.Invoke", 7, ""}, {Bytes(kGreeting), nullptr}},
      {"large body",
       kMaxMessageBody,
       {"Function.Invoke", 8, ""},
       {Bytes(std::string(200000, 'l')), nullptr}},
      {"absent element", kMaxMessageBody, {"Function.Invoke", 9, ""}, {{}, absent}},
      {"header too big", 20, {"Function.Invoke.Longer", 1, ""}, {}},
      {"body too big", 30, {"F.I", 1, ""}, {Bytes(std::string(40, 'b')), nullptr}},
  };
  for (const Case& c : cases) {
    for (bool room : {false, true}) {
      for (bool primed : {false, true}) {  // whether the stream has had the definitions
        SCOPED_TRACE(::testing::Message() << c.name << " room " << room << " primed " << primed);
        WireRegistry registry;
        RoomOfItsOwn roomSink;
        MemorySink plainSink;
        BufferedWriter writer(room ? static_cast<ByteSink&>(roomSink) : plainSink, 0);
        WireEncoder encoder(writer, registry, c.maxBody);
        MemorySink expectedSink;
        BufferedWriter expectedWriter(expectedSink, 0);
        WireEncoder twice(expectedWriter, registry, c.maxBody);
        if (primed) {
          for (WireEncoder* e : {&encoder, &twice}) {
            ASSERT_EQ(e->Encode(Response{}), nullptr);
            ASSERT_EQ(e->Encode(InvokeResponse{}), nullptr);
          }
        }
        bool headerFailed = false;
        errors::Error err =
            encoder.EncodeWithBody(c.header, schema::Of<InvokeResponse>(), &c.body, headerFailed);
        errors::Error expected = twice.Encode(c.header);
        const bool expectedHeaderFailed = expected != nullptr;
        if (!expected) expected = twice.EncodeAs(schema::Of<InvokeResponse>(), &c.body);
        ASSERT_EQ(err == nullptr, expected == nullptr);
        if (err) {
          EXPECT_EQ(err->Error(), expected->Error());
          EXPECT_EQ(headerFailed, expectedHeaderFailed);
        }
        ASSERT_EQ(writer.Flush(), nullptr);
        ASSERT_EQ(expectedWriter.Flush(), nullptr);
        EXPECT_EQ(ToHex(room ? roomSink.stream : plainSink.bytes()), ToHex(expectedSink.bytes()));
      }
    }
  }
}

}  // namespace
}  // namespace cloudfunction::wire

// Records of every kind of place, for the names a description gives them.
namespace cloudfunction::wire {
namespace {
namespace schema_names {
struct AtNamespace {
  int32_t A = 0;
  static constexpr auto Fields() { return record::fields(record::field("A", &AtNamespace::A)); }
};
namespace {
struct InAnonymous {
  int32_t A = 0;
  static constexpr auto Fields() { return record::fields(record::field("A", &InAnonymous::A)); }
};
}  // namespace
struct Outer {
  struct Inner {
    int32_t A = 0;
    static constexpr auto Fields() { return record::fields(record::field("A", &Inner::A)); }
  };
};
template <class T>
struct Holder {
  T A{};
  static constexpr auto Fields() { return record::fields(record::field("A", &Holder::A)); }
  struct Nested {
    T B{};
    static constexpr auto Fields() { return record::fields(record::field("B", &Nested::B)); }
  };
};
}  // namespace schema_names
}  // namespace
}  // namespace cloudfunction::wire

struct AtGlobalScope {
  int32_t A = 0;
  static constexpr auto Fields() {
    return cloudfunction::record::fields(cloudfunction::record::field("A", &AtGlobalScope::A));
  }
};

namespace cloudfunction::wire {
namespace {

// Names taken at compile time are the demangled ones, wherever the record
// is declared; a record inside a function takes the demangled ones.
template <class T>
void expectNamesOf(bool atCompileTime) {
  SCOPED_TRACE(typeid(T).name());
  EXPECT_EQ(schema::detail::kPlainName<T>.plain, atCompileTime);
  const schema::Type& t = schema::Of<T>();
  EXPECT_EQ(t.bareName, schema::detail::BareName(typeid(T)));
  EXPECT_EQ(t.printed, schema::detail::Package(typeid(T)) + "." + t.bareName);
}

TEST(WireSchema, RecordNamesAreTheDemangledOnesWhereverTheRecordIs) {
  expectNamesOf<InvokeRequest>(true);
  expectNamesOf<InvokeResponse_Error_StackFrame>(true);
  expectNamesOf<Request>(true);
  expectNamesOf<TypeDefinition>(true);
  expectNamesOf<schema_names::AtNamespace>(true);
  expectNamesOf<schema_names::InAnonymous>(true);
  expectNamesOf<schema_names::Outer::Inner>(true);
  expectNamesOf<schema_names::Holder<int32_t>>(true);
  expectNamesOf<schema_names::Holder<std::string>::Nested>(true);
#if defined(__clang__)
  // Clang spells it as it spells a class inside a function.
  expectNamesOf<AtGlobalScope>(false);
#else
  expectNamesOf<AtGlobalScope>(true);
#endif
  struct InAFunction {
    int32_t A = 0;
    static constexpr auto Fields() { return record::fields(record::field("A", &InAFunction::A)); }
  };
  expectNamesOf<InAFunction>(false);
  EXPECT_EQ(schema::Of<InvokeRequest>().printed, "messages.InvokeRequest");
  EXPECT_EQ(schema::Of<AtGlobalScope>().printed, "main.AtGlobalScope");
}

}  // namespace
}  // namespace cloudfunction::wire
