// The framing of HTTP/1.x requests for the local host's front: reads one
// request from bytes as they arrive (head, then a body of Content-Length
// bytes or chunked), checks it strictly and refuses what is malformed or
// too large with a status and a reason, before anything of it is acted on.
// The front (http_front.h) feeds it; what it accepts is handed on whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloudfunction::invoke {

// Why a request is refused: the status, a type word and a message for the
// client, which never holds the request's own control bytes.
struct HttpRefusal {
  int status = 400;
  std::string type;
  std::string message;
};

// A request's head as received: request line and header fields, values
// without their surrounding spaces.
struct HttpHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<uint64_t> contentLength;
  bool chunked = false;
  bool expectsContinue = false;  // "Expect: 100-continue"

  // The first field of that name (any case); nothing when absent.
  std::optional<std::string_view> Field(std::string_view name) const;
};

// `text` with every byte that is not printable ASCII shown as \xNN, cut to
// `max` bytes: safe for a log line or a message.
std::string printable(std::string_view text, size_t max = 200);

// A request body as it arrived, in blocks: a body of unknown length (sent
// chunked) grows without being copied, so its memory follows the bytes
// received; a body of known length is one block reserved ahead.
class HttpBody {
 public:
  void Reserve(size_t n);
  void Append(std::string_view data);
  size_t size() const { return size_; }
  const std::vector<std::string>& blocks() const { return blocks_; }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  std::vector<std::string> blocks_;
  size_t size_ = 0;
};

// The limits a request must keep.
struct HttpLimits {
  size_t maxBody = size_t{64} << 20;
  size_t maxLine = 8190;              // request line or one field line, without CRLF
  size_t maxHead = size_t{64} << 10;  // request line and fields, or a chunked body's trailer
};

class HttpRequestReader {
 public:
  enum class State {
    Idle,      // no byte of a request yet
    Head,      // the request line and fields are arriving
    Body,      // the head is complete; the body is arriving
    Complete,  // head() and TakeBody() hold the request
    Refused,   // refusal() says why; the connection is not to be read further
  };

  explicit HttpRequestReader(HttpLimits limits) : limits_(limits) {}

  // Takes bytes; returns how many belong to this request (the rest, after
  // Complete, begins the next one; after Refused it is not read).
  size_t Feed(std::string_view bytes);

  State state() const { return state_; }
  const HttpHead& head() const { return head_; }
  const HttpRefusal& refusal() const { return refusal_; }
  // "POST /path" for the access log, printable; "-" before a request line.
  std::string Describe() const;
  // The body received so far (all of it once Complete).
  HttpBody TakeBody() { return std::move(body_); }
  // Ready for the next request on the same connection.
  void Reset();

 private:
  enum class Chunk { Size, Data, DataEnd, Trailer };

  size_t feedHead(std::string_view bytes);
  size_t feedBody(std::string_view bytes);
  size_t feedChunked(std::string_view bytes);
  void parseHead();
  bool parseRequestLine(std::string_view line);
  bool parseField(std::string_view line);
  bool decideFraming();
  void refuse(int status, std::string type, std::string message);
  // Takes one CRLF-ended line of the chunked framing into line_; true once
  // it is complete. `consumed` advances by the bytes taken.
  bool takeLine(std::string_view bytes, size_t& consumed, size_t limit, const char* what);

  HttpLimits limits_;
  State state_ = State::Idle;
  HttpHead head_;
  HttpRefusal refusal_;
  std::string headBytes_;  // the head up to its empty line
  HttpBody body_;
  uint64_t bodyLeft_ = 0;  // Content-Length bytes, or of the current chunk
  Chunk chunk_ = Chunk::Size;
  size_t lineStart_ = 0;  // where the head's current line begins
  std::string line_;      // a chunk-size or trailer line being read
  size_t trailerBytes_ = 0;
};

}  // namespace cloudfunction::invoke
