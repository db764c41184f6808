// The load generator's side of the wire: request bytes built once with the
// host side of the wire layer, and a lean reader of responses.
//
// The benchmark driver (bench_main.cc) sends precomputed bytes so that
// encoding does not count against the server under test, and reads each
// response by its framing alone: message lengths, the type id that tells a
// definition from a value, and the Seq and Error of each Response header.
// The baseline server (baseline_server.cc) builds its canned replies with
// CannedReplies at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloudfunction/messages/messages.h"

namespace bench {

// The greeting event with key1 and key2 as given (plain text, no escapes
// needed).
std::string greetingEvent(std::string_view key1, std::string_view key2);

// An InvokeRequest as a platform sends it: the event, a request id, a
// deadline a minute ahead, the function's name, version and limits.
cloudfunction::messages::InvokeRequest invokeRequest(std::string event);

// The bytes of `count` calls of `method` ("Function.Ping" or
// "Function.Invoke") on one fresh connection, Seq 1 to count: the first
// carries the type definitions of the header and the argument.
std::vector<std::string> pingCalls(std::size_t count);
std::vector<std::string> invokeCalls(const cloudfunction::messages::InvokeRequest& req,
                                     std::size_t count);

// Reads responses from a connected socket with as few system calls as the
// data allows: one read takes in whatever has arrived, and a message larger
// than the buffer is read straight into a buffer of its size.
class ResponseReader {
 public:
  explicit ResponseReader(int fd, std::size_t capacity = 256 * 1024);

  struct Answer {
    uint64_t seq = 0;
    bool failed = false;       // the header carried an Error text
    std::size_t bodySize = 0;  // the body message's length
  };
  // Reads one response (the definitions in front of it, the header and the
  // body). False when the stream ends or is malformed.
  bool Next(Answer& answer);

  // The last body message read, for checks outside the timed part.
  std::string_view lastBody() const { return lastBody_; }
  void keepBodies(bool keep) { keepBodies_ = keep; }

 private:
  bool message(const uint8_t*& body, std::size_t& size);
  bool fill(std::size_t want);

  int fd_;
  std::vector<uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool keepBodies_ = false;
  std::string lastBody_;
};

// Writes all of `bytes` to the socket.
bool sendAll(int fd, std::string_view bytes);

// Connects to 127.0.0.1:port with no-delay; -1 on failure.
int dialLoopback(uint16_t port);

}  // namespace bench
