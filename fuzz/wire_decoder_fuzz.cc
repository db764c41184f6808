// Feeds arbitrary bytes to a WireDecoder as a host's stream would arrive:
// Request and InvokeRequest values in turn until the bytes run out, then the
// same bytes again, arriving a few at a time with a read that has nothing
// for now between the pieces, with every value thrown away.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/rpc/memory_stream.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/buffered_stream.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/rpc/wire_decoder.h"
#include "cloudfunction/rpc/wire_registry.h"

// The runtime's components, by their short names.
namespace rpc = cloudfunction::rpc;

namespace {

using cloudfunction::messages::InvokeRequest;
using cloudfunction::messages::InvokeResponse;
using cloudfunction::messages::PingResponse;

bool exhausted(const rpc::testing::MemorySource& source, const rpc::BufferedReader& reader) {
  return source.remaining() == 0 && reader.buffered() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server's own types, so that failure texts describe ids it holds.
  rpc::WireRegistry& registry = rpc::WireRegistry::Process();
  registry.Resolve(rpc::schema::Of<rpc::Response>());
  registry.Resolve(rpc::schema::Of<PingResponse>());
  registry.Resolve(rpc::schema::Of<InvokeResponse>());
  registry.Resolve(rpc::schema::Of<rpc::EmptyRecord>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    rpc::testing::MemorySource source(bytes);
    rpc::BufferedReader reader(source);
    rpc::WireDecoder decoder(reader);
    // Every Decode takes at least one byte until the stream ends. Its
    // failures are the expected answer to most inputs and are dropped here:
    // only a crash or a sanitizer report is a finding.
    for (bool header = true; !exhausted(source, reader); header = !header) {
      if (header) {
        rpc::Request request;
        static_cast<void>(decoder.Decode(request));
      } else {
        InvokeRequest argument;
        static_cast<void>(decoder.Decode(argument));
      }
    }
    rpc::Request last;
    static_cast<void>(decoder.Decode(last));
  }
  {
    // Nothing for now between the pieces: each Decode goes on where the
    // last stopped.
    rpc::testing::MemorySource source(bytes, 3, true);
    rpc::BufferedReader reader(source);
    rpc::WireDecoder decoder(reader);
    while (!exhausted(source, reader)) static_cast<void>(decoder.Decode());
  }
  return 0;
}
