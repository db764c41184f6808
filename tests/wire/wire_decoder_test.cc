// The reading side: every failure text reached from bytes with the place
// where reading resumes, the freedoms a host has in what it sends, values
// read back as written, and memory that follows the bytes that arrive.
#include "cloudfunction/wire/wire_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "allocation_probe.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/text/format.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/message_buffer.h"
#include "cloudfunction/wire/wire_encoder.h"
#include "cloudfunction/wire/wire_registry.h"
#include "memory_stream.h"
#include "wire_bytes.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace record = cloudfunction::record;
namespace text = cloudfunction::text;

// A type of another library, given its field list from outside.
namespace elsewhere {
struct Reading {
  std::string Sensor;
  std::vector<int64_t> Values;
};
}  // namespace elsewhere
CLOUDFUNCTION_FIELDS_OF(elsewhere::Reading, Sensor, Values);

namespace cloudfunction::wire {
namespace {

using namespace cloudfunction::messages;
using namespace testing;
// The RPC header records make realistic streams to decode.
using rpc::Request;
using rpc::Response;

record::Bytes Bytes(std::string_view s) { return record::Bytes(s.begin(), s.end()); }

// A record encoding from (field number, value bytes) pairs, with the steps
// and the terminator.
std::string Fields(const std::vector<std::pair<int, std::string>>& items) {
  std::string out;
  int last = -1;
  for (const auto& [n, bytes] : items) {
    out += Uint(n - last) + bytes;
    last = n;
  }
  return out + std::string(1, '\0');
}

// A host's stream, read as the function reads it.
struct Reader {
  explicit Reader(std::string bytes, std::size_t chunk = 0)
      : source(std::move(bytes), chunk), reader(source), decoder(reader, registry) {}
  WireRegistry registry;
  MemorySource source;
  BufferedReader reader;
  WireDecoder decoder;
};

std::string Text(const errors::Error& err) { return err ? err->Error() : "<no error>"; }

enum class Into { kRequest, kInvoke, kPing, kNothing };

errors::Error DecodeInto(WireDecoder& decoder, Into into) {
  switch (into) {
    case Into::kRequest: {
      Request r;
      return decoder.Decode(r);
    }
    case Into::kInvoke: {
      InvokeRequest r;
      return decoder.Decode(r);
    }
    case Into::kPing: {
      PingRequest r;
      return decoder.Decode(r);
    }
    case Into::kNothing: return decoder.Decode();
  }
  return nullptr;
}

TEST(WireDecoder, FailuresAndWhereReadingResumes) {
  struct Case {
    const char* what;
    std::string bytes;  // after the host's Request definition (id 65)
    Into into;
    std::string error;
  };
  const std::string kNegative = Hex("F8 80 00 00 00 00 00 00 00");
  // A header-like record with one field of the given type, which Request lacks.
  auto withExtra = [](int64_t type) {
    return RecordDef(66, "Hdr", {{"ServiceMethod", 6}, {"X", type}});
  };
  const std::vector<Case> cases = {
      {"a length announcing 128 bytes", Hex("80"), Into::kRequest,
       "wire: encoded unsigned integer out of range"},
      {"a length of 2^33", Hex("FB 02 00 00 00 00"), Into::kRequest, "invalid message length"},
      {"an integer longer than its message", Value(65, Hex("FE 01")), Into::kRequest,
       "wire: invalid uint data length 2: exceeds input size 1"},
      {"a message of length 0", Hex("00"), Into::kRequest, "EOF"},
      {"a step of 2^63", Value(65, kNegative), Into::kRequest,
       "wire: decode: corrupted data: negative delta"},
      {"a field number beyond the definition", Value(65, Hex("03")), Into::kRequest,
       "wire: bad data: field numbers out of bounds"},
      {"a 32-bit field out of range",
       RecordDef(66, "Args", {{"MemoryLimitInMb", 2}}) + Value(66, Fields({{0, Int(2147483648)}})),
       Into::kInvoke, "value for \"MemoryLimitInMb\" out of range"},
      {"a text longer than its message", Value(65, "\x01" + Uint(5) + "ab"), Into::kRequest,
       "wire: bad string slice length: 0"},
      {"a byte list longer than its message",
       RecordDef(66, "Args", {{"Payload", 5}}) + Value(66, "\x01" + Uint(5) + "ab"), Into::kInvoke,
       "wire: bad []uint8 slice length: 0"},
      {"a definition for id 63", RecordDef(63, "Low", {}), Into::kRequest,
       "wire: duplicate type received"},
      {"a byte after a definition",
       Message(Int(-66) + "\x03\x01" + Common(66, "X") + std::string(2, '\0') + "\x07"),
       Into::kRequest, "extra data in buffer"},
      {"a value of an undefined id", Value(70, Fields({})), Into::kRequest,
       "wire: unknown type id or corrupted data"},
      {"a text value read into a record", Value(6, Fields({})), Into::kInvoke,
       "wire: type mismatch in decoder: want struct type messages.InvokeRequest; got non-struct"},
      {"a field without a name", RecordDef(66, "Foo", {{"", 6}}) + Value(66, Fields({})),
       Into::kInvoke, "wire: empty name for remote field of type Foo"},
      {"a matched field of another type",
       RecordDef(66, "HostArgs", {{"MemoryLimitInMb", 3}}) + Value(66, Fields({})), Into::kInvoke,
       "wire: wrong type (int32) for received field HostArgs.MemoryLimitInMb"},
      {"no field matches", RecordDef(66, "HostArgs", {{"Foo", 6}}) + Value(66, Fields({})),
       Into::kInvoke, "wire: type mismatch: no fields matched compiling decoder for InvokeRequest"},
      // These two fail before any field is stored, although the value
      // leaves the extra field out.
      {"an extra field of an undefined type",
       withExtra(30) + Value(66, Fields({{0, testing::Text("M")}})), Into::kRequest,
       "wire: bad data: undefined type <nil>"},
      {"an extra list of records with nothing set",
       UnsetDef(67) + ListDef(68, "", 67) + withExtra(68) + Value(66, Fields({})), Into::kNothing,
       "wire: bad data: ignore can't handle type <nil>"},
      {"an extra text longer than its message", withExtra(6) + Value(66, "\x02" + Uint(9) + "ab"),
       Into::kRequest, "wire: slice length too large"},
      {"an extra list longer than its message",
       ListDef(67, "[]string", 6) + withExtra(67) + Value(66, "\x02" + Uint(5)), Into::kRequest,
       "wire: decoding array or slice: length exceeds input size (5 elements)"},
      // The parts of a map are read as what they are: the end of the
      // message is "EOF", for parts of any kind, however many are announced.
      {"an extra map cut short by the end of its message",
       MapDef(67, 6, 2) + withExtra(67) + Value(66, "\x02" + Uint(5) + testing::Text("k")),
       Into::kRequest, "EOF"},
      {"an extra map announcing 2^40 parts that read no byte",
       RecordDef(68, "E", {}) + MapDef(67, 68, 68) + withExtra(67) +
           Value(66, "\x02" + Uint(uint64_t{1} << 40)),
       Into::kRequest, "EOF"},
      {"an extra array of another length",
       ArrayDef(67, 2, 2) + withExtra(67) + Value(66, "\x02\x03\x02\x02\x02"), Into::kRequest,
       "wire: length mismatch in ignoreArray"},
      {"an extra record with a step of 2^63",
       RecordDef(67, "In", {{"A", 6}}) + withExtra(67) + Value(66, "\x02" + kNegative),
       Into::kRequest, "wire: ignore decode: corrupted data: negative delta"},
      {"an extra opaque value longer than its message",
       OpaqueDef(67, 0) + withExtra(67) + Value(66, "\x02" + Uint(9) + "ab"), Into::kRequest,
       "wire: bad length of Opaque value"},
      {"a text value discarded with a non-zero first step", Value(6, "\x01" + testing::Text("abc")),
       Into::kNothing, "wire: decode: corrupted data: non-zero delta for singleton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(RequestDef() + c.bytes + RequestValue("Next", 9));
    EXPECT_EQ(Text(DecodeInto(r.decoder, c.into)), c.error);
    // Reading goes on at the next message, with the definitions kept.
    Request next;
    EXPECT_EQ(Text(r.decoder.Decode(next)), "<no error>");
    EXPECT_EQ(next.ServiceMethod, "Next");
    EXPECT_EQ(next.Seq, 9u);
  }
}

TEST(WireDecoder, EndsOfTheStream) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing at all", "", "EOF"},
           {"definitions and then the end", RequestDef(), "EOF"},
           {"the end inside a length", Hex("FE 01"), "unexpected EOF"},
           {"the end inside a message", Hex("05 FF 82 01"), "unexpected EOF"},
           {"the end inside a definition", RequestDef().substr(0, 20), "unexpected EOF"},
       }) {
    SCOPED_TRACE(c.what);
    Reader r(c.bytes, 7);
    Request header;
    EXPECT_EQ(Text(r.decoder.Decode(header)), c.error);
    EXPECT_EQ(r.decoder.Decode(header), ErrEOF());
  }
}

// Decodes, calling again while the source has nothing for now, as the
// connection does at each readiness.
template <class... Into>
errors::Error DecodeWaiting(WireDecoder& decoder, Into&... into) {
  for (;;) {
    errors::Error err = decoder.Decode(into...);
    if (err != ErrWouldBlock()) return err;
  }
}

TEST(WireDecoder, AnnouncedLengthDoesNotReserveMemory) {
  for (bool wouldBlock : {false, true}) {
    SCOPED_TRACE(wouldBlock ? "arriving in pieces" : "arriving at once");
    // 2^33 - 1 bytes announced, 100 KiB sent, then the end.
    MemorySource source(Hex("FB 01 FF FF FF FF") + std::string(100 << 10, 'x'), 4096, wouldBlock);
    BufferedReader reader(source);
    WireDecoder decoder(reader);
    ResetLargestAllocation();
    EXPECT_EQ(DecodeWaiting(decoder), ErrUnexpectedEOF());
    EXPECT_LT(LargestAllocation(), std::size_t{1} << 20);
  }
}

// Peak memory per byte received, for the streams that cost the most to
// hold: definitions full of empty field entries, skipped values nested
// deep, many small definitions and a large payload.
TEST(WireDecoder, MemoryFollowsTheBytesReceived) {
  constexpr std::size_t kCount = std::size_t{4} << 20;
  auto emptyEntries = [] {
    // Record, straight to its field list: kCount entries with nothing set.
    return Message(Int(-66) + "\x03\x02" + Uint(kCount) + std::string(kCount, '\0'));
  };
  auto nested = [](const std::string& def) {
    // An extra field Y of type 66, holding a value nested kCount deep.
    return def + RecordDef(67, "Hdr", {{"ServiceMethod", 6}, {"Y", 66}}) +
           Value(67, "\x02" + std::string(kCount, '\x01') + std::string(kCount, '\0'));
  };
  auto smallDefinitions = [](bool withValues) {
    std::string out;
    for (int64_t id = 100000; id < 100000 + int64_t{1 << 20}; ++id) {
      out += UnsetDef(id);
      // A value of each, which fails to match and is remembered.
      if (withValues) out += Value(id, "");
    }
    return out;
  };
  auto payload = [] {
    WireRegistry host;
    MemorySink sink;
    BufferedWriter writer(sink);
    WireEncoder encoder(writer, host);
    InvokeRequest big;
    big.Payload.assign(std::size_t{16} << 20, 'p');
    EXPECT_EQ(encoder.Encode(big), nullptr);
    EXPECT_EQ(writer.Flush(), nullptr);
    return sink.bytes();
  };
  struct Case {
    const char* what;
    std::string bytes;
    Into into;
    std::size_t perByte;  // the bound
  };
  const std::vector<Case> cases = {
      {"a definition of empty field entries", emptyEntries(), Into::kRequest, 8},
      {"a record nested deep, skipped", nested(RecordDef(66, "R", {{"X", 66}})), Into::kRequest, 8},
      {"a list nested deep, skipped", nested(ListDef(66, "", 66)), Into::kRequest, 8},
      {"many small definitions", smallDefinitions(false), Into::kRequest, 8},
      // Past the stream's budget, taken in no more.
      {"many small definitions, each failing a value", smallDefinitions(true), Into::kRequest, 8},
      {"a large payload", payload(), Into::kInvoke, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(c.bytes);
    ResetPeakAllocated();
    while (r.source.remaining() + r.reader.buffered() > 0)
      static_cast<void>(DecodeInto(r.decoder, c.into));
    const double perByte =
        static_cast<double>(PeakAllocated()) / static_cast<double>(c.bytes.size());
    std::printf("%-40s %6.2f bytes per byte received\n", c.what, perByte);
    EXPECT_LE(PeakAllocated(), c.perByte * c.bytes.size() + (std::size_t{4} << 20));
  }
}

// What a stream's types hold is bounded by the bytes it has brought: past
// that, every later value fails with the budget's text, while the stream
// is still read message by message to its end.
TEST(WireDecoder, TypesOverTheStreamsBudget) {
  std::string bytes = RequestDef();
  for (int64_t id = 100000; id < 200000; ++id) bytes += UnsetDef(id) + Value(id, "");
  Reader r(bytes + RequestValue("Next", 9));
  const std::string kOver = "wire: definitions exceed the stream's memory budget";
  int failed = 0, over = 0;
  Request last;
  while (r.source.remaining() + r.reader.buffered() > 0) {
    const std::string got = Text(r.decoder.Decode(last));
    if (got == kOver) {
      ++over;
    } else {
      EXPECT_EQ(over, 0) << "after the budget: " << got;
      EXPECT_EQ(got,
                "wire: type mismatch in decoder: want struct type rpc.Request; got non-struct");
      ++failed;
    }
  }
  EXPECT_GT(failed, 1000);
  EXPECT_LT(failed, 100000);
  EXPECT_GT(over, 0);
  EXPECT_EQ(last.ServiceMethod, "") << "the last value is not taken in";
  EXPECT_EQ(r.decoder.Decode(last), ErrEOF());
}

TEST(WireDecoder, MessagesLargerThanTheBuffer) {
  WireRegistry host;
  MemorySink sink;
  BufferedWriter writer(sink);
  WireEncoder encoder(writer, host);
  InvokeRequest big;
  big.Payload.assign(300 << 10, 'p');
  big.Environment = std::string(5000, 'e');
  ASSERT_EQ(encoder.Encode(big), nullptr);
  ASSERT_EQ(encoder.Encode(Request{"After", 1}), nullptr);
  ASSERT_EQ(writer.Flush(), nullptr);
  Reader r(sink.bytes(), 1000);
  InvokeRequest got;
  ASSERT_EQ(r.decoder.Decode(got), nullptr);
  EXPECT_EQ(got.Payload, big.Payload);
  EXPECT_EQ(got.Environment, big.Environment);
  Request after;
  ASSERT_EQ(r.decoder.Decode(after), nullptr);
  EXPECT_EQ(after.ServiceMethod, "After");
}

// A host's stream of the given values, encoded.
template <class... Values>
std::string Encoded(const Values&... values) {
  WireRegistry host;
  MemorySink sink;
  BufferedWriter writer(sink);
  WireEncoder encoder(writer, host);
  auto put = [&](const auto& value) { EXPECT_EQ(encoder.Encode(value), nullptr); };
  (put(values), ...);
  EXPECT_EQ(writer.Flush(), nullptr);
  return sink.bytes();
}

InvokeRequest WithPayload(std::size_t size, char fill, std::size_t environment = 0) {
  InvokeRequest r;
  r.Payload.assign(size, static_cast<uint8_t>(fill));
  r.RequestId = std::string(1, fill);
  r.Environment = std::string(environment, fill);
  return r;
}

// Large messages arriving a piece at a time, with nothing for now between
// the pieces: each call goes on where the last stopped, and every byte is
// read once, into the right message. A large payload is read straight into
// its own storage; a smaller one in a large message is gathered with it.
TEST(WireDecoder, LargeMessagesArriveInPieces) {
  const std::vector<InvokeRequest> sent = {
      WithPayload(300 << 10, 'a'),             // the payload alone
      WithPayload(10 << 10, 'b', 200 << 10),   // gathered whole
      WithPayload(100 << 10, 'c', 100 << 10),  // a payload and a large rest
      WithPayload(64 << 10, 'd'),
  };
  WireRegistry host;
  MemorySink sink;
  BufferedWriter writer(sink);
  WireEncoder encoder(writer, host);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(encoder.Encode(sent[i]), nullptr);
    ASSERT_EQ(encoder.Encode(Request{"After" + std::to_string(i), i}), nullptr);
  }
  ASSERT_EQ(writer.Flush(), nullptr);
  const std::string& bytes = sink.bytes();
  for (bool wouldBlock : {false, true}) {
    SCOPED_TRACE(wouldBlock ? "arriving in pieces" : "arriving at once");
    MemorySource source(bytes, 1000, wouldBlock);
    BufferedReader reader(source);
    WireDecoder decoder(reader);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      InvokeRequest got;
      Request header;
      ASSERT_EQ(Text(DecodeWaiting(decoder, got)), "<no error>") << i;
      EXPECT_EQ(got.Payload, sent[i].Payload);
      EXPECT_EQ(got.RequestId, sent[i].RequestId);
      EXPECT_EQ(got.Environment, sent[i].Environment);
      ASSERT_EQ(DecodeWaiting(decoder, header), nullptr);
      EXPECT_EQ(header.ServiceMethod, "After" + std::to_string(i));
    }
    EXPECT_EQ(Text(DecodeWaiting(decoder)), "EOF");
    if (wouldBlock) {
      EXPECT_GT(source.blocked(), bytes.size() / 1000);
    }
  }
}

TEST(WireDecoder, ALargePayloadIsHeldOnce) {
  const InvokeRequest sent = WithPayload(std::size_t{4} << 20, 'p');
  Reader r(Encoded(sent), 64 << 10);
  InvokeRequest got;
  ResetPeakAllocated();
  ASSERT_EQ(r.decoder.Decode(got), nullptr);
  EXPECT_EQ(got.Payload, sent.Payload);
  EXPECT_LT(PeakAllocated(), sent.Payload.size() + (std::size_t{512} << 10))
      << "read into its storage, not gathered with its message and copied";
}

// A payload read straight into its storage decodes, and fails, exactly as
// one decoded in place or gathered with its message: the fields after it,
// a stream that ends inside it, a length past its message.
TEST(WireDecoder, LargePayloadsDecodeAsSmallOnes) {
  const std::string defs = RecordDef(70, "InvokeRequest", {{"Payload", 5}, {"MemoryLimitInMb", 2}});
  auto payload = [](std::size_t n) { return Uint(n) + std::string(n, 'p'); };
  struct Case {
    const char* what;
    std::string (*value)(const std::string& payload);
    std::size_t cut;  // bytes of the stream's end not sent
    std::string error;
    int32_t limit;
  };
  const std::vector<Case> cases = {
      {"a field after it",
       [](const std::string& p) {
         return Fields({{0, p}, {1, Int(128)}});
       },
       0, "<no error>", 128},
      {"the payload alone",
       [](const std::string& p) {
         return Fields({{0, p}});
       },
       0, "<no error>", 0},
      {"a field after it out of range",
       [](const std::string& p) {
         return Fields({{0, p}, {1, Int(int64_t{1} << 40)}});
       },
       0, "value for \"MemoryLimitInMb\" out of range", 0},
      {"a field number past the record's",
       [](const std::string& p) {
         return Fields({{0, p}, {6, Int(1)}});
       },
       0, "wire: bad data: field numbers out of bounds", 0},
      {"the stream's end inside it",
       [](const std::string& p) {
         return Fields({{0, p}});
       },
       500, "unexpected EOF", 0},
      {"a length past its message",
       [](const std::string& p) {
         return Uint(1) + p.substr(0, p.size() / 2) + std::string(1, '\0');
       },
       0, "wire: bad []uint8 slice length: 0", 0},
  };
  for (const Case& c : cases) {
    for (std::size_t size : {std::size_t{1000}, std::size_t{10} << 10, std::size_t{100} << 10}) {
      for (bool wouldBlock : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(size) + " bytes" +
                     (wouldBlock ? ", in pieces" : ""));
        std::string bytes = defs + Value(70, c.value(payload(size)));
        bytes.resize(bytes.size() - c.cut);
        MemorySource source(bytes + (c.cut == 0 ? RequestDef() + RequestValue("Next", 1) : ""),
                            4000, wouldBlock);
        BufferedReader reader(source);
        WireDecoder decoder(reader);
        InvokeRequest got;
        EXPECT_EQ(Text(DecodeWaiting(decoder, got)), c.error);
        EXPECT_EQ(got.MemoryLimitInMb, c.limit);
        if (c.error == "<no error>") {
          EXPECT_EQ(got.Payload, record::Bytes(size, 'p'));
        }
        if (c.cut != 0) continue;
        Request next;
        EXPECT_EQ(Text(DecodeWaiting(decoder, next)), "<no error>");
        EXPECT_EQ(next.ServiceMethod, "Next");
      }
    }
  }
}

// A call that goes on with another record than the one it began with
// decodes the message for that one, as if it had arrived whole.
TEST(WireDecoder, ALargeMessageTakenUpForAnotherRecord) {
  const InvokeRequest sent = WithPayload(200 << 10, 'x');
  const std::string bytes = Encoded(sent, Request{"Next", 1});
  for (Into then : {Into::kNothing, Into::kPing, Into::kRequest, Into::kInvoke}) {
    SCOPED_TRACE(static_cast<int>(then));
    Reader whole(bytes);
    const std::string expected = Text(DecodeInto(whole.decoder, then));
    MemorySource source(bytes, 50 << 10, true);
    BufferedReader reader(source);
    WireDecoder decoder(reader);
    InvokeRequest began;
    errors::Error err = decoder.Decode(began);
    for (int i = 0; err == ErrWouldBlock() && i < 3; ++i) err = decoder.Decode(began);
    ASSERT_EQ(err, ErrWouldBlock()) << "the payload is still arriving";
    do {
      err = DecodeInto(decoder, then);
    } while (err == ErrWouldBlock());
    EXPECT_EQ(Text(err), expected);
    EXPECT_TRUE(began.Payload.empty()) << "the record it began with is not written";
    Request next;
    ASSERT_EQ(DecodeWaiting(decoder, next), nullptr);
    EXPECT_EQ(next.ServiceMethod, "Next");
  }
}

// The buffer of a large message is kept for the next while it is within
// its limit, given back above it, and never shows a message's bytes to the
// next one.
TEST(WireDecoder, LargeMessageBufferKeptWithinItsLimit) {
  const std::size_t before = MessageBuffer::KeptTotal();
  // Large texts are gathered with their message.
  const InvokeRequest kept = WithPayload(10, 'k', std::size_t{1} << 20);
  const InvokeRequest over = WithPayload(10, 'o', MessageBuffer::kKeepLimit + 1);
  // The end of the stream 200 KiB into a message announced 500 KiB long.
  const std::string cut = Uint(500 << 10) + std::string(200 << 10, 'c');
  {
    Reader r(Encoded(kept, over, kept) + cut, 64 << 10);
    InvokeRequest got;
    ASSERT_EQ(r.decoder.Decode(got), nullptr);
    EXPECT_GE(MessageBuffer::KeptTotal(), before + kept.Environment.size());
    ASSERT_EQ(r.decoder.Decode(got), nullptr);
    EXPECT_EQ(got.Environment.size(), over.Environment.size());
    EXPECT_EQ(MessageBuffer::KeptTotal(), before) << "above the limit: given back";
    ASSERT_EQ(r.decoder.Decode(got), nullptr);
    EXPECT_EQ(got.Environment, kept.Environment);
    EXPECT_EQ(Text(r.decoder.Decode(got)), "unexpected EOF");
    EXPECT_EQ(got.Environment, kept.Environment) << "a message cut short decodes nothing";
  }
  EXPECT_EQ(MessageBuffer::KeptTotal(), before) << "the decoder gone, its buffer too";
}

TEST(WireDecoder, FailureOfTheStreamUnderneath) {
  struct Failing : ByteSource {
    errors::Error Read(std::span<uint8_t>, std::size_t&) override { return err; }
    errors::Error err = errors::New("connection reset by peer");
  } source;
  BufferedReader reader(source);
  WireDecoder decoder(reader);
  EXPECT_EQ(decoder.Decode(), source.err);

  FdSource closed(-1);
  BufferedReader closedReader(closed);
  WireDecoder closedDecoder(closedReader);
  EXPECT_EQ(Text(closedDecoder.Decode()), "bad file descriptor");

  // A failure inside a large message ends it with the bytes it brought, a
  // few or many: reading resumes after them.
  for (std::size_t brought : {std::size_t{10}, std::size_t{6000}}) {
    SCOPED_TRACE(brought);
    // Serves `before`, fails once, then serves `after`.
    struct Interrupted : ByteSource {
      Interrupted(std::string before, std::string after)
          : before(std::move(before)), after(std::move(after)) {}
      errors::Error Read(std::span<uint8_t> into, std::size_t& n) override {
        if (before.remaining() == 0 && !failed) {
          failed = true;
          return errors::New("connection reset by peer");
        }
        return (failed ? after : before).Read(into, n);
      }
      MemorySource before, after;
      bool failed = false;
    } interrupted(Hex("FD 01 00 00") + std::string(brought, '\x01'),
                  RequestDef() + RequestValue("Next", 1));
    BufferedReader interruptedReader(interrupted);
    WireDecoder interruptedDecoder(interruptedReader);
    InvokeRequest invoke;
    EXPECT_EQ(Text(interruptedDecoder.Decode(invoke)), "connection reset by peer");
    Request next;
    EXPECT_EQ(Text(interruptedDecoder.Decode(next)), "<no error>");
    EXPECT_EQ(next.ServiceMethod, "Next");
  }
}

TEST(WireDecoder, HostFreedoms) {
  // Other ids and names, another field order, and fields of every kind that
  // the function lacks, all skipped; Deadline from a record of any id.
  const std::string defs = RecordDef(64, "Hdr", {{"Seq", 3}, {"ServiceMethod", 6}}) +
                           ListDef(1001, "", 6) + ArrayDef(1002, 2, 2) + MapDef(1003, 6, 2) +
                           RecordDef(1004, "Inner", {{"Z", 6}, {"W", 1004}}) + OpaqueDef(1005, 0) +
                           OpaqueDef(1006, 1) + OpaqueDef(1007, 2) +
                           RecordDef(1000, "Args",
                                     {{"Bool", 1},               // 0
                                      {"Environment", 6},        // 1
                                      {"Int", 2},                // 2
                                      {"Uint", 3},               // 3
                                      {"Float", 4},              // 4
                                      {"Deadline", 2000},        // 5
                                      {"Bytes", 5},              // 6
                                      {"Text", 6},               // 7
                                      {"Complex", 7},            // 8
                                      {"Interface", 8},          // 9
                                      {"List", 1001},            // 10
                                      {"Array", 1002},           // 11
                                      {"Map", 1003},             // 12
                                      {"Record", 1004},          // 13
                                      {"Opaque", 1005},          // 14
                                      {"OpaqueBinary", 1006},    // 15
                                      {"OpaqueText", 1007},      // 16
                                      {"Predefined", 21},        // 17
                                      {"payload", 5},            // 18
                                      {"Payload", 5},            // 19
                                      {"TimeLimitInMs", 2},      // 20
                                      {"MemoryLimitInMb", 2},    // 21
                                      {"RequestId", 6},          // 22
                                      {"EmptyInterface", 8}}) +  // 23
                           RecordDef(2000, "Stamp", {{"Nanos", 2}, {"Seconds", 2}});
  // An interface value: the concrete type's name, its definition the first
  // time, its id, then the value's bytes counted.
  const std::string defined =
      Int(-3000) + "\x03\x01" + Common(3000, "Named") + std::string(2, '\0');
  auto args = [&](bool first) {
    const std::string interfaceValue = testing::Text("Named") + (first ? defined : "") + Int(3000) +
                                       Uint(4) + testing::Text("abc");
    return Value(
        1000, Fields({
                  {0, "\x01"},
                  {1, Uint(0)},  // written explicitly although empty
                  {2, Int(-5)},
                  {3, Uint(1) + ""},
                  {4, Uint(0xF03F)},
                  {5, Fields({{0, Int(-1)}, {1, Int(1700000000)}})},
                  {6, testing::Text("bytes")},
                  {7, testing::Text("text")},
                  {8, Uint(1) + Uint(2)},
                  {9, interfaceValue},
                  {10, Uint(2) + testing::Text("a") + testing::Text("")},
                  {11, Uint(2) + Int(1) + Int(2)},
                  {12, Uint(2) + testing::Text("k") + Int(1) + testing::Text("l") + Int(2)},
                  {13, Fields({{0, testing::Text("z")}, {1, Fields({{0, testing::Text("zz")}})}})},
                  {14, testing::Text("o1")},
                  {15, testing::Text("o2")},
                  {16, testing::Text("o3")},
                  {17, Fields({{0, testing::Text("f")}, {1, Int(6)}})},
                  {18, testing::Text("lower")},
                  {19, testing::Text("{}")},
                  {20, Int(0)},  // written explicitly although zero
                  {21, Int(2147483647)},
                  {22, testing::Text("r9")},
                  {23, Uint(0)},  // an absent interface value
              }));
  };
  const std::string header =
      Value(64, Fields({{0, Uint(7)}, {1, testing::Text("Function.Invoke")}}));

  Reader r(defs + header + args(true) + header + args(false) + header + args(false));
  Request h;
  ASSERT_EQ(Text(r.decoder.Decode(h)), "<no error>");
  EXPECT_EQ(h.ServiceMethod, "Function.Invoke");
  EXPECT_EQ(h.Seq, 7u);
  InvokeRequest a;
  ASSERT_EQ(Text(r.decoder.Decode(a)), "<no error>");
  EXPECT_EQ(a.Payload, Bytes("{}"));
  EXPECT_EQ(a.RequestId, "r9");
  EXPECT_EQ(a.Deadline.Seconds, 1700000000);
  EXPECT_EQ(a.Deadline.Nanos, -1);
  EXPECT_EQ(a.MemoryLimitInMb, 2147483647);
  EXPECT_EQ(a.TimeLimitInMs, 0);
  EXPECT_EQ(a.Environment, "");
  EXPECT_TRUE(a.ClientContext.empty());

  // The same value thrown away, and read as the body of a Ping.
  ASSERT_EQ(Text(r.decoder.Decode(h)), "<no error>");
  EXPECT_EQ(Text(r.decoder.Decode()), "<no error>");
  ASSERT_EQ(Text(r.decoder.Decode(h)), "<no error>");
  PingRequest ping;
  EXPECT_EQ(Text(r.decoder.Decode(ping)), "<no error>");
  EXPECT_EQ(r.decoder.Decode(h), ErrEOF());
}

// A record whose fields all match in place is still read by name below,
// where a record it holds, alone or in a list, has its fields in another
// order.
struct Stamped {
  InvokeRequest_Timestamp Deadline;
  std::vector<InvokeRequest_Timestamp> Stamps;
  std::string Name;
  static constexpr auto Fields() {
    return record::fields(record::field("Deadline", &Stamped::Deadline),
                          record::field("Stamps", &Stamped::Stamps),
                          record::field("Name", &Stamped::Name));
  }
};

TEST(WireDecoder, RecordsBelowAMatchingRecordMatchByName) {
  // Stamp 2000 has the local fields in reverse, Stamp 2001 in order; each
  // in turn is the one below, with the other in the list.
  const std::string defs = RecordDef(2000, "Stamp", {{"Nanos", 2}, {"Seconds", 2}}) +
                           RecordDef(2001, "Stamp", {{"Seconds", 2}, {"Nanos", 2}}) +
                           ListDef(1001, "", 2000) + ListDef(1002, "", 2001);
  auto stamp = [](int64_t id, int64_t seconds, int64_t nanos) {
    return id == 2000 ? Fields({{0, Int(nanos)}, {1, Int(seconds)}})
                      : Fields({{0, Int(seconds)}, {1, Int(nanos)}});
  };
  for (const int64_t below : {2000, 2001}) {
    SCOPED_TRACE(below);
    const int64_t listed = below == 2000 ? 2001 : 2000;
    Reader r(
        defs +
        RecordDef(1000, "Stamped",
                  {{"Deadline", below}, {"Stamps", listed == 2000 ? 1001 : 1002}, {"Name", 6}}) +
        Value(1000, Fields({{0, stamp(below, 1700000000, -1)},
                            {1, Uint(2) + stamp(listed, 7, 8) + stamp(listed, 5, 0)},
                            {2, testing::Text("n")}})));
    Stamped got;
    ASSERT_EQ(Text(r.decoder.Decode(got)), "<no error>");
    EXPECT_EQ(got.Deadline.Seconds, 1700000000);
    EXPECT_EQ(got.Deadline.Nanos, -1);
    ASSERT_EQ(got.Stamps.size(), 2u);
    EXPECT_EQ(got.Stamps[0].Seconds, 7);
    EXPECT_EQ(got.Stamps[0].Nanos, 8);
    EXPECT_EQ(got.Stamps[1].Seconds, 5);
    EXPECT_EQ(got.Stamps[1].Nanos, 0);
    EXPECT_EQ(got.Name, "n");
  }
}

TEST(WireDecoder, HeaderFieldsMatchByExactName) {
  // "seq" is not "Seq"; a definition with no fields at all matches too.
  Reader r(RecordDef(64, "Req", {{"ServiceMethod", 6}, {"seq", 3}}) +
           Value(64, Fields({{0, testing::Text("Function.Ping")}, {1, Uint(5)}})) +
           RecordDef(65, "Nothing", {}) + Value(65, Fields({})));
  Request h;
  ASSERT_EQ(Text(r.decoder.Decode(h)), "<no error>");
  EXPECT_EQ(h.ServiceMethod, "Function.Ping");
  EXPECT_EQ(h.Seq, 0u);
  Request none{"kept", 3};
  ASSERT_EQ(Text(r.decoder.Decode(none)), "<no error>");
  EXPECT_EQ(none.ServiceMethod, "kept");  // fields the value leaves out keep their values
  EXPECT_EQ(none.Seq, 3u);
}

TEST(WireDecoder, AnyRecordIsAPingBody) {
  Reader r(RecordDef(66, "HostArgs", {{"Foo", 6}}) + Value(66, Fields({{0, testing::Text("x")}})) +
           RequestDef() + RequestValue("Function.Ping", 1));
  PingRequest ping;
  EXPECT_EQ(Text(r.decoder.Decode(ping)), "<no error>");
  EXPECT_EQ(Text(r.decoder.Decode(ping)), "<no error>");  // a Request value as the body
}

TEST(WireDecoder, ValueBoundaries) {
  // A top-level value without its final terminator; bytes after a
  // terminator, ignored; the next value starts at the next message.
  Reader r(RequestDef() + Value(65, "\x01" + testing::Text("A")) +
           Value(65, "\x01" + testing::Text("B") + std::string(1, '\0') + "\x01\x7F junk") +
           RequestValue("C", 3));
  for (const char* want : {"A", "B", "C"}) {
    Request h;
    ASSERT_EQ(Text(r.decoder.Decode(h)), "<no error>");
    EXPECT_EQ(h.ServiceMethod, want);
  }
}

TEST(WireDecoder, TextsReplaceWhatTheRecordHeld) {
  // One record decoded again and again, as the connection does: each text
  // read replaces the one before, longer or shorter, in its own storage or
  // not; an empty text sent empties the field.
  const std::string kLong = "Function.Invoke, a name longer than any kept inline";
  Reader r(RequestDef() + RequestValue(kLong, 1) + RequestValue("Short", 2) +
           RequestValue(kLong + kLong, 3) + Value(65, "\x01" + testing::Text("")) +
           RequestValue("A", 5));
  Request h;
  for (const std::string& want :
       {kLong, std::string("Short"), kLong + kLong, std::string(), std::string("A")}) {
    ASSERT_EQ(Text(r.decoder.Decode(h)), "<no error>");
    EXPECT_EQ(h.ServiceMethod, want);
  }
}

TEST(WireDecoder, DefinitionIds) {
  // 64 is the lowest a peer may define; an id defined once on a stream can
  // not be defined again there, but can on another stream; a definition
  // that fails to decode leaves its id free.
  const std::string broken = Message(Int(-66) + "\x03\x01\x01" + Uint(40) + "short");
  const std::string stream = RequestDef(64) + broken + RequestDef(66) + RequestDef(64) +
                             RequestValue("X", 1, 66) + RequestValue("Y", 2, 64);
  Reader r(stream);
  Request h;
  EXPECT_EQ(Text(r.decoder.Decode(h)), "wire: bad string slice length: 0");
  EXPECT_EQ(Text(r.decoder.Decode(h)), "wire: duplicate type received");
  ASSERT_EQ(Text(r.decoder.Decode(h)), "<no error>");
  EXPECT_EQ(h.ServiceMethod, "X");
  ASSERT_EQ(Text(r.decoder.Decode(h)), "<no error>");
  EXPECT_EQ(h.ServiceMethod, "Y");

  Reader again(stream);
  EXPECT_EQ(Text(again.decoder.Decode(h)), "wire: bad string slice length: 0");
}

TEST(WireDecoder, FailedMatchesAreKeptUntilTheMissingTypeArrives) {
  const std::string header = RecordDef(66, "Hdr", {{"ServiceMethod", 6}, {"X", 70}});
  const std::string value = Value(66, Fields({{0, testing::Text("M")}}));
  Reader r(header + value + value + RecordDef(70, "Late", {{"A", 6}}) + value +
           RecordDef(71, "Args", {{"MemoryLimitInMb", 3}}) + Value(71, Fields({})) +
           Value(71, Fields({})) + RecordDef(72, "Other", {}) + Value(71, Fields({})));
  Request h;
  EXPECT_EQ(Text(r.decoder.Decode(h)), "wire: bad data: undefined type <nil>");
  EXPECT_EQ(Text(r.decoder.Decode(h)), "wire: bad data: undefined type <nil>");
  // Type 70 arrives: the same value now reads.
  ASSERT_EQ(Text(r.decoder.Decode(h)), "<no error>");
  EXPECT_EQ(h.ServiceMethod, "M");
  // A failure that no definition can mend stays, across later definitions.
  InvokeRequest a;
  const std::string wrong = "wire: wrong type (int32) for received field Args.MemoryLimitInMb";
  EXPECT_EQ(Text(r.decoder.Decode(a)), wrong);
  EXPECT_EQ(Text(r.decoder.Decode(a)), wrong);
  EXPECT_EQ(Text(r.decoder.Decode(a)), wrong);
}

TEST(WireDecoder, ACallCostsTheSameAgainstALargeFailingDefinitionAsASmallOne) {
  // Definitions whose last field has the wrong type, of 100,000 fields and
  // of one, each followed by many calls of that type.
  auto calls = [](std::size_t fields, int count) {
    FieldList list;
    for (std::size_t i = 0; i + 1 < fields; ++i) list.push_back({"F" + std::to_string(i), 6});
    list.push_back({"MemoryLimitInMb", 3});
    std::string out = RecordDef(66, "Args", list);
    for (int i = 0; i < count; ++i) out += Value(66, Fields({}));
    return out;
  };
  constexpr int kCalls = 20000;
  auto perCall = [&](std::size_t fields) {
    Reader r(calls(fields, kCalls + 1));
    InvokeRequest a;
    EXPECT_NE(r.decoder.Decode(a), nullptr);  // the definition, judged once
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) EXPECT_NE(r.decoder.Decode(a), nullptr);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCalls;
  };
  const double small = perCall(1);
  const double large = perCall(100000);
  // Walking the large definition again would cost ~1000 times a small one.
  EXPECT_LT(large, 10 * small + 2e-6) << "small " << small << " s, large " << large << " s";
}

TEST(WireDecoder, UndefinedFieldTypeNamedByTheRegistry) {
  Reader r(RecordDef(64, "Hdr", {{"ServiceMethod", 6}, {"X", 65}}) +
           Value(64, Fields({{1, Fields({})}})));
  r.registry.Resolve(schema::Of<Response>());  // this process's id 65
  Request h;
  EXPECT_EQ(Text(r.decoder.Decode(h)), "wire: bad data: undefined type rpc.Response");
}

TEST(WireDecoder, RepliesReadBackAsWritten) {
  WireRegistry registry;
  MemorySink sink;
  BufferedWriter writer(sink);
  WireEncoder encoder(writer, registry);

  InvokeRequest request;
  request.Payload = Bytes(R"({"key1":"abc","key2":"x"})");
  request.RequestId = "id-1";
  request.TraceId = "trace";
  request.Deadline = {-3, 1500000000};
  request.InvokedFunctionUnique = "fn";
  request.ClientContext = Bytes("{}");
  request.Namespace = "ns";
  request.FunctionName = "greeter";
  request.FunctionVersion = "$LATEST";
  request.MemoryLimitInMb = -1;
  request.TimeLimitInMs = 2147483647;
  request.Environment = R"({"A":"1"})";

  InvokeResponse crash;
  crash.Error = std::make_shared<InvokeResponse_Error>();
  crash.Error->Message = "boom";
  crash.Error->Type = "runtime_error";
  for (int i = 0; i < 3; ++i) {
    crash.Error->StackTrace.push_back(std::make_shared<InvokeResponse_Error_StackFrame>(
        InvokeResponse_Error_StackFrame{"a/b" + std::to_string(i), i - 1, "f"}));
  }
  crash.Error->ShouldExit = true;
  InvokeResponse empty{{}, std::make_shared<InvokeResponse_Error>()};

  ASSERT_EQ(encoder.Encode(request), nullptr);
  ASSERT_EQ(encoder.Encode(crash), nullptr);
  ASSERT_EQ(encoder.Encode(empty), nullptr);
  ASSERT_EQ(writer.Flush(), nullptr);

  Reader r(sink.bytes());
  InvokeRequest gotRequest;
  ASSERT_EQ(Text(r.decoder.Decode(gotRequest)), "<no error>");
  EXPECT_EQ(text::FormatValue(gotRequest), text::FormatValue(request));
  InvokeResponse gotCrash;
  ASSERT_EQ(Text(r.decoder.Decode(gotCrash)), "<no error>");
  ASSERT_NE(gotCrash.Error, nullptr);
  EXPECT_EQ(gotCrash.Error->Message, "boom");
  EXPECT_EQ(gotCrash.Error->Type, "runtime_error");
  ASSERT_EQ(gotCrash.Error->StackTrace.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gotCrash.Error->StackTrace[i]->Path, "a/b" + std::to_string(i));
    EXPECT_EQ(gotCrash.Error->StackTrace[i]->Line, i - 1);
  }
  EXPECT_TRUE(gotCrash.Error->ShouldExit);
  InvokeResponse gotEmpty;
  ASSERT_EQ(Text(r.decoder.Decode(gotEmpty)), "<no error>");
  ASSERT_NE(gotEmpty.Error, nullptr);  // present, with empty fields
  EXPECT_TRUE(gotEmpty.Error->StackTrace.empty());
  EXPECT_FALSE(gotEmpty.Error->ShouldExit);
}

// Other kinds a record may hold: floats, complex numbers, narrow integers,
// lists of texts and of records by value, references to references.
struct Wide {
  double F64 = 0;
  float F32 = 0;
  std::complex<double> C = 0;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  std::vector<std::string> Names;
  std::vector<InvokeRequest_Timestamp> Stamps;
  std::shared_ptr<std::shared_ptr<PingResponse>> Deep;
  static constexpr auto Fields() {
    return record::fields(record::field("F64", &Wide::F64), record::field("F32", &Wide::F32),
                          record::field("C", &Wide::C), record::field("I8", &Wide::I8),
                          record::field("U16", &Wide::U16), record::field("Names", &Wide::Names),
                          record::field("Stamps", &Wide::Stamps),
                          record::field("Deep", &Wide::Deep));
  }
};

struct Narrow {
  int8_t F64 = 0;
  static constexpr auto Fields() { return record::fields(record::field("F64", &Narrow::F64)); }
};
struct NarrowList {
  std::vector<int64_t> Names;
  static constexpr auto Fields() {
    return record::fields(record::field("Names", &NarrowList::Names));
  }
};

TEST(WireDecoder, OtherKindsRoundTripAndRangeChecks) {
  WireRegistry registry;
  MemorySink sink;
  BufferedWriter writer(sink);
  WireEncoder encoder(writer, registry);
  Wide w;
  w.F64 = -2.5e300;
  w.F32 = 1.5f;
  w.C = {1.25, -3};
  w.I8 = -128;
  w.U16 = 65535;
  w.Names = {"a", "", "c"};
  w.Stamps = {{1, 2}, {0, 0}};
  w.Deep = std::make_shared<std::shared_ptr<PingResponse>>(std::make_shared<PingResponse>());
  ASSERT_EQ(encoder.Encode(w), nullptr);
  ASSERT_EQ(encoder.Encode(w), nullptr);
  ASSERT_EQ(encoder.Encode(w), nullptr);
  ASSERT_EQ(writer.Flush(), nullptr);

  Reader r(sink.bytes());
  Wide got;
  ASSERT_EQ(Text(r.decoder.Decode(got)), "<no error>");
  EXPECT_EQ(got.F64, w.F64);
  EXPECT_EQ(got.F32, w.F32);
  EXPECT_EQ(got.C, w.C);
  EXPECT_EQ(got.I8, -128);
  EXPECT_EQ(got.U16, 65535);
  EXPECT_EQ(got.Names, w.Names);
  ASSERT_EQ(got.Stamps.size(), 2u);
  EXPECT_EQ(got.Stamps[0].Nanos, 2);
  ASSERT_TRUE(got.Deep && *got.Deep);
  // A float read into an integer field, and a list of texts into a list of
  // integers, are of the wrong type.
  Narrow narrow;
  EXPECT_EQ(Text(r.decoder.Decode(narrow)), "wire: wrong type (int8) for received field Wide.F64");
  NarrowList list;
  EXPECT_EQ(Text(r.decoder.Decode(list)),
            "wire: wrong type ([]int64) for received field Wide.Names");
}

TEST(WireDecoder, RecordListedFromOutsideTravels) {
  WireRegistry registry;
  MemorySink sink;
  BufferedWriter writer(sink);
  WireEncoder encoder(writer, registry);
  ASSERT_EQ(encoder.Encode(elsewhere::Reading{"t1", {3, -4}}), nullptr);
  ASSERT_EQ(writer.Flush(), nullptr);
  // The definition carries the members' own names.
  EXPECT_NE(sink.bytes().find("Sensor"), std::string::npos);
  EXPECT_NE(sink.bytes().find("Values"), std::string::npos);

  Reader r(sink.bytes());
  elsewhere::Reading got;
  ASSERT_EQ(Text(r.decoder.Decode(got)), "<no error>");
  EXPECT_EQ(got.Sensor, "t1");
  EXPECT_EQ(got.Values, (std::vector<int64_t>{3, -4}));
}

}  // namespace
}  // namespace cloudfunction::wire
