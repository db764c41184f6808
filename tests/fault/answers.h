// What a function's connection owes the host for a byte stream, and what a
// reply stream actually holds, both as lists of answers (ServiceMethod, Seq,
// error text). The fault tests and the connection fuzzer send arbitrary
// bytes to the greeter's server and compare the two.
//
// The owed list comes from reading the host's bytes with the same calls, in
// the same order, as the connection's reading loop: each header, then its
// argument into the method's record, or thrown away for a method that does
// not exist. Every header that can be read is answered exactly once; the
// first one that cannot be read ends the connection without an answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "../wire/memory_stream.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_decoder.h"
#include "cloudfunction/wire/wire_registry.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace json = cloudfunction::json;
namespace messages = cloudfunction::messages;
namespace rpc = cloudfunction::rpc;
namespace wire = cloudfunction::wire;

namespace answers {

// ServiceMethod, Seq, and the Error text of the response ("" for success).
using Answer = std::tuple<std::string, uint64_t, std::string>;

// The answers the greeter's server owes for `bytes`. Failure texts name the
// types that `registry` holds, so it must have the server's types under the
// same ids (see ResolveServerTypes).
inline std::vector<Answer> Owed(const std::string& bytes, wire::WireRegistry& registry) {
  namespace messages = cloudfunction::messages;
  std::vector<Answer> out;
  wire::testing::MemorySource source(bytes);
  wire::BufferedReader reader(source);
  wire::WireDecoder decoder(reader, registry);
  for (;;) {
    rpc::Request header;
    if (decoder.Decode(header)) break;
    const std::string& sm = header.ServiceMethod;
    size_t dot = sm.rfind('.');
    std::string method = dot == std::string::npos ? "" : sm.substr(dot + 1);
    std::string error;
    if (dot == std::string::npos) {
      error = "rpc: service/method request ill-formed: " + sm;
    } else if (sm.substr(0, dot) != "Function") {
      error = "rpc: can't find service " + sm;
    } else if (method != "Ping" && method != "Invoke") {
      error = "rpc: can't find method " + sm;
    }
    if (!error.empty()) {
      // The rejected request's argument, read past as the server does.
      static_cast<void>(decoder.Decode());
    } else if (method == "Ping") {
      messages::PingRequest arg;
      if (errors::Error err = decoder.Decode(arg)) error = err->Error();
    } else {
      messages::InvokeRequest arg;
      if (errors::Error err = decoder.Decode(arg)) error = err->Error();
    }
    out.emplace_back(sm, header.Seq, error);
  }
  return out;
}

// Reads a reply stream as a host would: Response headers, each followed by
// its body (the reply record on success, the empty record otherwise), until
// the stream ends between two answers. A stream that breaks that shape sets
// `problem` and returns what was read before.
inline std::vector<Answer> Sent(const std::string& bytes, std::string& problem) {
  namespace messages = cloudfunction::messages;
  std::vector<Answer> out;
  wire::WireRegistry registry;
  wire::testing::MemorySource source(bytes);
  wire::BufferedReader reader(source);
  wire::WireDecoder decoder(reader, registry);
  for (;;) {
    rpc::Response header;
    if (errors::Error err = decoder.Decode(header)) {
      if (err->Error() != "EOF" || source.remaining() != 0 || reader.buffered() != 0)
        problem = "undecodable response header: " + err->Error();
      return out;
    }
    errors::Error bodyErr;
    if (!header.Error.empty()) {
      bodyErr = decoder.Decode();
    } else if (header.ServiceMethod == "Function.Invoke") {
      messages::InvokeResponse reply;
      bodyErr = decoder.Decode(reply);
      std::string_view payload(reinterpret_cast<const char*>(reply.Payload.data()),
                               reply.Payload.size());
      if (!bodyErr && reply.Error == nullptr && !payload.empty() && json::Valid(payload)) {
        problem = "reply payload is not JSON: " + std::string(payload);
        return out;
      }
    } else if (header.ServiceMethod == "Function.Ping") {
      messages::PingResponse reply;
      bodyErr = decoder.Decode(reply);
    } else {
      problem = "a success for a method that does not exist: " + header.ServiceMethod;
      return out;
    }
    if (bodyErr) {
      problem = "undecodable body for " + header.ServiceMethod + ": " + bodyErr->Error();
      return out;
    }
    out.emplace_back(header.ServiceMethod, header.Seq, header.Error);
  }
}

// Gives `registry` the server's reply types in the order in which a server
// that has answered a Ping, then an Invoke, then a rejected request has
// them: the ids are then the same on both sides.
inline void ResolveServerTypes(wire::WireRegistry& registry) {
  registry.Resolve(wire::schema::Of<rpc::Response>());
  registry.Resolve(wire::schema::Of<cloudfunction::messages::PingResponse>());
  registry.Resolve(wire::schema::Of<cloudfunction::messages::InvokeResponse>());
  registry.Resolve(wire::schema::Of<rpc::EmptyRecord>());
}

// One line per answer, for failure messages.
inline std::string Describe(const std::vector<Answer>& list) {
  std::string out;
  for (const auto& [serviceMethod, seq, error] : list)
    out += "  " + serviceMethod + " #" + std::to_string(seq) + " [" + error + "]\n";
  return out;
}

}  // namespace answers
