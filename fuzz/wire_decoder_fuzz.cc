// Feeds arbitrary bytes to a WireDecoder as a host's stream would arrive:
// Request and InvokeRequest values in turn until the bytes run out, then the
// same bytes again, arriving a few at a time with a read that has nothing
// for now between the pieces, with every value thrown away. Last, the bytes
// follow a 64 KiB payload inside an InvokeRequest value, the part of a
// large message that is read straight into its field, with the same values
// in turn, so that a call that goes on after having nothing for now may be
// given another record than the one it began with.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/wire/memory_stream.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_decoder.h"
#include "cloudfunction/wire/wire_encoder.h"
#include "cloudfunction/wire/wire_format.h"
#include "cloudfunction/wire/wire_registry.h"

// The runtime's components, by their short names.
namespace rpc = cloudfunction::rpc;
namespace wire = cloudfunction::wire;

namespace {

using cloudfunction::messages::InvokeRequest;
using cloudfunction::messages::InvokeResponse;
using cloudfunction::messages::PingResponse;

bool exhausted(const wire::testing::MemorySource& source, const wire::BufferedReader& reader) {
  return source.remaining() == 0 && reader.buffered() == 0;
}

// A host's definitions for an InvokeRequest, and the body of a value of it
// whose first field is a 64 KiB payload, without the value's end: what
// follows it is read as further fields.
struct LargePayload {
  std::string definitions;
  std::string body;
};
const LargePayload& largePayload() {
  static const LargePayload* made = [] {
    wire::WireRegistry host;
    wire::testing::MemorySink sink;
    wire::BufferedWriter writer(sink);
    wire::WireEncoder encoder(writer, host);
    InvokeRequest value;
    value.Payload.assign(std::size_t{64} << 10, 'p');
    static_cast<void>(encoder.Encode(value));
    static_cast<void>(writer.Flush());
    // The messages one after another: the last is the value.
    const std::string& bytes = sink.bytes();
    wire::Input in{reinterpret_cast<const uint8_t*>(bytes.data()),
                   reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size())};
    std::size_t last = 0;
    while (!in.empty()) {
      last = static_cast<std::size_t>(in.at - reinterpret_cast<const uint8_t*>(bytes.data()));
      uint64_t length = 0;
      static_cast<void>(wire::ReadUint(in, length));
      in.at += length;
    }
    auto* out = new LargePayload{bytes.substr(0, last), {}};
    wire::Input valueIn{reinterpret_cast<const uint8_t*>(bytes.data() + last), in.end};
    uint64_t length = 0;
    static_cast<void>(wire::ReadUint(valueIn, length));
    out->body.assign(reinterpret_cast<const char*>(valueIn.at), length - 1);  // less its end
    return out;
  }();
  return *made;
}

// Decodes Requests and InvokeRequests in turn until the stream ends. Every
// Decode takes at least one byte until then. Its failures are the expected
// answer to most inputs and are dropped: only a crash or a sanitizer report
// is a finding.
void decodeInTurn(const wire::testing::MemorySource& source, const wire::BufferedReader& reader,
                  wire::WireDecoder& decoder, bool headerFirst) {
  for (bool header = headerFirst; !exhausted(source, reader); header = !header) {
    if (header) {
      rpc::Request request;
      static_cast<void>(decoder.Decode(request));
    } else {
      InvokeRequest argument;
      static_cast<void>(decoder.Decode(argument));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server's own types, so that failure texts describe ids it holds.
  wire::WireRegistry& registry = wire::WireRegistry::Process();
  registry.Resolve(wire::schema::Of<rpc::Response>());
  registry.Resolve(wire::schema::Of<PingResponse>());
  registry.Resolve(wire::schema::Of<InvokeResponse>());
  registry.Resolve(wire::schema::Of<rpc::EmptyRecord>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    wire::testing::MemorySource source(bytes);
    wire::BufferedReader reader(source);
    wire::WireDecoder decoder(reader);
    decodeInTurn(source, reader, decoder, /*headerFirst=*/true);
    rpc::Request last;
    static_cast<void>(decoder.Decode(last));
  }
  {
    // Nothing for now between the pieces: each Decode goes on where the
    // last stopped.
    wire::testing::MemorySource source(bytes, 3, true);
    wire::BufferedReader reader(source);
    wire::WireDecoder decoder(reader);
    while (!exhausted(source, reader)) static_cast<void>(decoder.Decode());
  }
  {
    const LargePayload& large = largePayload();
    std::string body = large.body + bytes;
    std::string stream = large.definitions;
    wire::AppendUint(stream, body.size());
    stream += body + bytes;
    wire::testing::MemorySource source(std::move(stream), 4096, true);
    wire::BufferedReader reader(source);
    wire::WireDecoder decoder(reader);
    decodeInTurn(source, reader, decoder, /*headerFirst=*/false);
  }
  return 0;
}
