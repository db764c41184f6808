/*
 * Builds the request bytes of a batch of RPC calls in advance, sends such bytes over a loopback
 * TCP connection and parses the answers just far enough to check them. Encoding up front keeps its
 * cost out of the exchange itself. The strings of a batch are consecutive pieces of one encoder's
 * stream, so they belong on one connection, in order from the first. The reader buffers that
 * connection's input and takes two values per answer, a header and then a body.
 */
#include "wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../tests/wire/memory_stream.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_encoder.h"
#include "cloudfunction/wire/wire_format.h"

// The runtime's components, by their short names.
namespace messages = cloudfunction::messages;
namespace rpc = cloudfunction::rpc;
namespace wire = cloudfunction::wire;

namespace bench {

// The keys go in unescaped, so they must hold no quote, backslash or control character.
std::string greetingEvent(std::string_view key1, std::string_view key2) {
  std::string event = "{\"key1\":\"";
  event += key1;
  event += "\",\"key2\":\"";
  event += key2;
  event += "\"}";
  return event;
}

messages::InvokeRequest invokeRequest(std::string event) {
  messages::InvokeRequest req;
  req.Payload.assign(event.begin(), event.end());
  req.RequestId = "bench-request-0001";
  // Fixed once, here: calls encoded from the same request all carry this deadline, however late
  // they are sent.
  auto deadline = std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(1);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline).count();
  req.Deadline.Seconds = ns / 1000000000;
  req.Deadline.Nanos = ns % 1000000000;
  req.FunctionName = "greeter";
  req.FunctionVersion = "$LATEST";
  req.MemoryLimitInMb = 128;
  req.TimeLimitInMs = 60000;
  return req;
}

namespace {

// Ends the process when encoding the calls fails: sending wrong bytes would
// skew the figures without a sign.
void mustEncode(const cloudfunction::errors::Error& err) {
  if (!err) return;
  std::fprintf(stderr, "bench: encoding a call: %s\n", err->Error().c_str());
  std::exit(1);
}

template <class Arg>
std::vector<std::string> calls(std::string_view method, const Arg& arg, std::size_t count) {
  wire::testing::MemorySink sink;
  wire::BufferedWriter writer(sink);
  wire::WireEncoder encoder(writer);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Seq counts from 1, so the call at index i expects an answer with Seq i + 1.
    rpc::Request header;
    header.ServiceMethod = method;
    header.Seq = i + 1;
    mustEncode(encoder.Encode(header));
    mustEncode(encoder.Encode(arg));
    // Without the flush, bytes still held by the writer would be missing from this call's string.
    mustEncode(writer.Flush());
    out.push_back(sink.bytes());
    sink.clear();
  }
  return out;
}

// Reads an unsigned integer of the wire form from [at, end).
bool readUint(const uint8_t*& at, const uint8_t* end, uint64_t& v) {
  if (at == end) return false;
  uint8_t first = *at++;
  if (first < 0x80) {
    v = first;
    return true;
  }
  // The first byte holds the negated count of the big-endian bytes after it: FE 01 00 gives n = 2
  // and v = 256.
  std::size_t n = 256 - first;
  if (n > 8 || static_cast<std::size_t>(end - at) < n) return false;
  v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | *at++;
  return true;
}

}  // namespace

std::vector<std::string> pingCalls(std::size_t count) {
  return calls("Function.Ping", messages::PingRequest{}, count);
}

std::vector<std::string> invokeCalls(const messages::InvokeRequest& req, std::size_t count) {
  return calls("Function.Invoke", req, count);
}

ResponseReader::ResponseReader(int fd, std::size_t capacity) : fd_(fd), buf_(capacity) {}

// Makes at least `want` unread bytes available from start_. It may move or reallocate the buffer,
// so pointers into it must be taken again afterwards.
bool ResponseReader::fill(std::size_t want) {
  if (end_ - start_ >= want) return true;
  if (buf_.size() - start_ < want) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (buf_.size() < want) buf_.resize(want);
  }
  while (end_ - start_ < want) {
    // Reads whatever fits, so the start of a later answer may come along and waits for the next
    // call. The room is never zero here, so 0 means the peer closed.
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
  }
  return true;
}

bool ResponseReader::message(const uint8_t*& body, std::size_t& size) {
  if (!fill(1)) return false;
  uint8_t first = buf_[start_];
  std::size_t prefix = first < 0x80 ? 1 : 1 + (256 - first);
  if (prefix > 9 || !fill(prefix)) return false;
  const uint8_t* at = buf_.data() + start_;
  uint64_t length = 0;
  if (!readUint(at, at + prefix, length)) return false;
  if (!fill(prefix + length)) return false;
  // Taken from start_ again, as the last fill may have moved the bytes. It stays valid until the
  // next message is read.
  body = buf_.data() + start_ + prefix;
  size = length;
  start_ += prefix + length;
  return true;
}

bool ResponseReader::Next(Answer& answer) {
  answer = Answer{};
  // A message whose type id is negative is a definition: skipped.
  const uint8_t* body;
  std::size_t size;
  auto value = [&](const uint8_t*& at, const uint8_t*& end) {
    for (;;) {
      if (!message(body, size)) return false;
      at = body;
      end = body + size;
      uint64_t id;
      if (!readUint(at, end, id)) return false;
      // The low bit carries the sign: 65 stands for -33, a definition, and 64 for 32, a value.
      if ((id & 1) == 0) return true;
    }
  };
  const uint8_t* at;
  const uint8_t* end;
  if (!value(at, end)) return false;
  // The header: ServiceMethod, Seq, Error by field number.
  int64_t field = -1;
  // Fields come as steps from the previous number, with unsent ones skipped: a first step of 2
  // leads from -1 to field 1. Step 0 ends the header.
  for (;;) {
    uint64_t step;
    if (!readUint(at, end, step)) return false;
    if (step == 0) break;
    field += static_cast<int64_t>(step);
    uint64_t v;
    if (!readUint(at, end, v)) return false;
    if (field == 1) {
      answer.seq = v;
    } else {
      // Fields other than Seq are strings, so v is a length to step over.
      if (static_cast<uint64_t>(end - at) < v) return false;
      at += v;
      if (field == 2 && v > 0) answer.failed = true;
    }
  }
  const uint8_t* bodyAt;
  const uint8_t* bodyEnd;
  // Read even after a failed call, or this body would be taken for the next answer's header.
  if (!value(bodyAt, bodyEnd)) return false;
  (void)bodyEnd;
  answer.bodySize = size;
  if (keepBodies_) lastBody_.assign(reinterpret_cast<const char*>(body), size);
  return true;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a fatal SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Keeps small requests from being held back to be merged with later ones, which would distort
  // the timings.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace bench
