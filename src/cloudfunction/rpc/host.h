// The host side of one connection: what a host needs to call a function
// over TCP with the same wire encoding that the function's server speaks.
// The local host tool and the end-to-end tests use it. The host's records
// are the server's: it writes Request and the argument records, with their
// definitions, and reads Response and the reply records.
#pragma once

#include <cstdint>
#include <memory>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_decoder.h"
#include "cloudfunction/wire/wire_encoder.h"

namespace cloudfunction::rpc {

class HostConnection {
 public:
  // Connects to the loopback address 127.0.0.1 at `port`, with no-delay.
  static errors::Error Dial(uint16_t port, std::unique_ptr<HostConnection>& out);

  // Takes over a connected socket, closed with this object.
  explicit HostConnection(int fd, wire::WireRegistry& registry = wire::WireRegistry::Process());
  ~HostConnection();
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // Writes one call: the header, the argument, then a flush. Not safe for
  // concurrent use.
  template <record::Record A>
  errors::Error Send(const Request& header, const A& argument) {
    if (errors::Error err = Queue(header, argument)) return err;
    return writer_.Flush();
  }
  // Encodes one call without the flush: calls queued so go out together,
  // in one write, at the next Send or Flush.
  template <record::Record A>
  errors::Error Queue(const Request& header, const A& argument) {
    if (errors::Error err = encoder_.Encode(header)) return err;
    return encoder_.Encode(argument);
  }
  errors::Error Flush() { return writer_.Flush(); }

  // Reads the header of the next answer; then its body with ReadBody, or
  // with DiscardBody when the header carries an error (its body is the
  // empty record).
  errors::Error ReadHeader(Response& header) { return decoder_.Decode(header); }
  template <record::Record R>
  errors::Error ReadBody(R& body) {
    return decoder_.Decode(body);
  }
  errors::Error DiscardBody() { return decoder_.Decode(); }

  // One call and its answer. A failure of the stream or of the wire comes
  // back as the result; an error text sent by the server is in
  // header.Error, and then `reply` is left as it was.
  template <record::Record A, record::Record R>
  errors::Error Call(const Request& request, const A& argument, Response& header, R& reply) {
    if (errors::Error err = Send(request, argument)) return err;
    if (errors::Error err = ReadHeader(header)) return err;
    if (!header.Error.empty()) return DiscardBody();
    return ReadBody(reply);
  }

  // Ends the sending direction; the server answers what it has and closes.
  errors::Error CloseWrite();
  int fd() const { return fd_; }

 private:
  int fd_;
  wire::FdSource source_;
  wire::BufferedReader reader_;
  wire::WireDecoder decoder_;
  wire::SocketSink sink_;
  wire::BufferedWriter writer_;
  wire::WireEncoder encoder_;
};

}  // namespace cloudfunction::rpc
