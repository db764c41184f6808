/*
 * Parses one HTTP/1.x request at a time from pieces cut at any point, holding it to the limits as
 * the bytes arrive. Feed drives state_ from Idle through Head and Body to Complete: feedHead
 * collects the head, parseHead splits it and has decideFraming settle how the body ends, and
 * feedBody or feedChunked fills body_. A failed check goes through refuse, which keeps the status
 * and message for the caller and makes the state Refused. In Complete and Refused no more bytes
 * are taken until Reset, and Feed's count tells the caller where the unused bytes begin.
 */
#include "http_request_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace cloudfunction::invoke {
namespace {

// The characters HTTP allows in a method or a header name. Setting bit 0x20 maps 'A' to 'Z' onto
// 'a' to 'z', so one range test serves both cases, whatever the locale.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// A byte no header value may hold: a control byte other than a tab.
bool isForbiddenInValue(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Setting bit 0x20 makes 'C' (0x43) and 'c' (0x63) equal. For header names of letters and hyphens,
// compared with names that passed isToken, this matches nothing else.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20) || x == y;
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return out;
}

// "64 MiB (67108864 bytes)".
std::string limitText(size_t bytes) {
  std::string exact = std::to_string(bytes) + " bytes";
  // Units are used only for exact multiples, so the text stays true: 65536 gives "64 KiB (65536
  // bytes)", and 1500 just "1500 bytes".
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB (" + exact + ")";
  if (bytes >= 1024 && bytes % 1024 == 0)
    return std::to_string(bytes >> 10) + " KiB (" + exact + ")";
  return exact;
}

}  // namespace

// Makes client bytes fit for a message or a log line. The backslash is escaped too, so a literal
// "\x0a" sent by a client cannot be taken for an escaped line feed. Max counts input bytes: each
// may grow to four characters, so 100 gives at most 403 with the dots.
std::string printable(std::string_view text, size_t max) {
  std::string out;
  for (char ch : text.substr(0, max)) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

// Opens one block with room for the whole body, which Append then fills without opening another;
// used when the length is known from the head.
void HttpBody::Reserve(size_t n) { blocks_.emplace_back().reserve(n); }

// Fills the last block to its capacity and no further, then opens a new one. No block is ever
// reallocated, so bytes once stored are not copied again as a body grows.
void HttpBody::Append(std::string_view data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity())
      blocks_.emplace_back().reserve(kBlock);
    std::string& last = blocks_.back();
    size_t take = std::min(data.size(), last.capacity() - last.size());
    last.append(data.substr(0, take));
    size_ += take;
    data.remove_prefix(take);
  }
}

// The first field of that name wins; repeated ones are not seen here.
std::optional<std::string_view> HttpHead::Field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (equalsIgnoringCase(key, name)) return std::string_view(value);
  return std::nullopt;
}

// Names the request as far as it is known: method and target once the request line has passed its
// checks, which leave only printable characters; before that the start of the raw first line,
// escaped; "-" when nothing has come.
std::string HttpRequestReader::Describe() const {
  if (!head_.method.empty()) return head_.method + " " + head_.target;
  if (headBytes_.empty()) return "-";
  std::string_view first(headBytes_);
  return printable(first.substr(0, first.find("\r\n")), 100);
}

// Puts back everything that belongs to one request and leaves the limits. A new per-request field
// has to be reset here as well, or it carries over into the connection's next request.
void HttpRequestReader::Reset() {
  state_ = State::Idle;
  head_ = HttpHead{};
  refusal_ = HttpRefusal{};
  headBytes_ = std::string();  // a large head is not kept for a connection's life
  body_ = HttpBody();
  bodyLeft_ = 0;
  chunk_ = Chunk::Size;
  lineStart_ = 0;
  line_.clear();
  trailerBytes_ = 0;
}

// The one way into Refused. The body gathered so far is dropped at once, while the head stays for
// Describe. Callers return straight after it, since a second call would replace the first reason.
void HttpRequestReader::refuse(int status, std::string type, std::string message) {
  state_ = State::Refused;
  refusal_ = HttpRefusal{status, std::move(type), std::move(message)};
  body_ = HttpBody();
}

// Returns how many bytes were used, which is fewer than given only when the request became
// Complete or Refused. The loop always moves on, since each feed function uses at least one byte:
// Body is not entered with a length of zero.
size_t HttpRequestReader::Feed(std::string_view bytes) {
  size_t consumed = 0;
  while (consumed < bytes.size()) {
    std::string_view rest = bytes.substr(consumed);
    switch (state_) {
      case State::Idle:
      case State::Head: consumed += feedHead(rest); break;
      case State::Body: consumed += head_.chunked ? feedChunked(rest) : feedBody(rest); break;
      case State::Complete:
      case State::Refused: return consumed;
    }
  }
  return consumed;
}

// Collects the head byte by byte, so a CR LF split between two pieces needs no special care. The
// limits are tested on the way, which bounds what a head that never ends can hold.
size_t HttpRequestReader::feedHead(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // Empty lines before a request line are skipped, as HTTP allows.
    if (state_ == State::Idle) {
      if (c == '\r' || c == '\n') continue;
      state_ = State::Head;
    }
    headBytes_.push_back(c);
    if (c == '\n') {
      size_t end = headBytes_.size() - 1;
      if (end == 0 || headBytes_[end - 1] != '\r') {
        refuse(400, "BadRequest", "a line of the request's head ends without CR LF");
        return i + 1;
      }
      // True when the CR stands at the very start of a line. In "GET / HTTP/1.1" and two CR LF the
      // first line fills 0 to 15, so lineStart_ is 16; the last LF is at 17, and 17 - 1 is 16.
      if (end - 1 == lineStart_) {  // the empty line: the head is complete
        parseHead();
        return i + 1;
      }
      lineStart_ = headBytes_.size();
      continue;
    }
    // The extra one leaves room for the CR. With a limit of 8, eight bytes and a CR make 9 and
    // pass; a tenth byte other than LF is refused.
    if (headBytes_.size() - lineStart_ > limits_.maxLine + 1) {
      // Only the request line starts at 0, so this tells a target that is too long (414) from a
      // long header (431).
      if (lineStart_ == 0)
        refuse(414, "URITooLong",
               "the request line is longer than " + std::to_string(limits_.maxLine) + " bytes");
      else
        refuse(431, "HeadersTooLarge",
               "a header line is longer than " + std::to_string(limits_.maxLine) + " bytes");
      return i + 1;
    }
    if (headBytes_.size() > limits_.maxHead) {
      refuse(431, "HeadersTooLarge",
             "the request's head is larger than " + limitText(limits_.maxHead));
      return i + 1;
    }
  }
  return bytes.size();
}

// Works on views into headBytes_, which stays unchanged meanwhile. The helpers call refuse
// themselves before they return false, so there is nothing left to report here.
void HttpRequestReader::parseHead() {
  std::string_view head(headBytes_);
  head.remove_suffix(4);  // the CR LF of the last line and of the empty line
  size_t lineEnd = head.find("\r\n");
  if (!parseRequestLine(head.substr(0, lineEnd))) return;
  // lineEnd is the end of the line just parsed; npos means that it was the last, and a request
  // without headers skips the loop.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    if (!parseField(head.substr(0, lineEnd))) return;
  }
  if (!decideFraming()) return;
  // Without chunks and without a length above zero there is no body, and the request is Complete
  // with its head.
  if (head_.chunked) {
    state_ = State::Body;
  } else if (head_.contentLength && *head_.contentLength > 0) {
    bodyLeft_ = *head_.contentLength;
    body_.Reserve(bodyLeft_);
    state_ = State::Body;
  } else {
    state_ = State::Complete;
  }
}

// Splits at the first two spaces: in "GET / HTTP/1.1" they are at 3 and 5, so the version starts
// at 6. With fewer spaces, target and version stay empty and fail; a third space ends up in the
// version and fails there.
bool HttpRequestReader::parseRequestLine(std::string_view line) {
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  std::string_view method = line.substr(0, first);
  std::string_view target =
      second == std::string_view::npos ? "" : line.substr(first + 1, second - first - 1);
  std::string_view version = second == std::string_view::npos ? "" : line.substr(second + 1);
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7f.
  bool targetOk = !target.empty() && std::all_of(target.begin(), target.end(),
                                                 [](char c) { return c > 0x20 && c < 0x7f; });
  // The form is judged apart from the number, so "HTTP/2.0" gets a 505 that names the versions
  // served, while "http/1.1" is a 400.
  bool versionForm = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
                     version[5] <= '9' && version[6] == '.' && version[7] >= '0' &&
                     version[7] <= '9';
  if (!isToken(method) || !targetOk || !versionForm) {
    refuse(400, "BadRequest",
           "the request line is not METHOD TARGET HTTP/1.1: \"" + printable(line, 100) + "\"");
    return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    refuse(505, "HTTPVersionNotSupported",
           std::string(version) + " is not served: send HTTP/1.1 or HTTP/1.0");
    return false;
  }
  head_.method = method;
  head_.target = target;
  head_.version = version;
  return true;
}

bool HttpRequestReader::parseField(std::string_view line) {
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    refuse(400, "BadRequest", "a header line continues the one before it (line folding)");
    return false;
  }
  size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  // A space before the colon, as in "Host : x", is refused here, because a space is no token
  // character.
  if (colon == std::string_view::npos || !isToken(name)) {
    refuse(400, "BadRequest", "a header line is not NAME: VALUE: \"" + printable(line, 100) + "\"");
    return false;
  }
  std::string_view value = trim(line.substr(colon + 1));
  // A CR without its LF is caught here too, as feedHead looks for a CR only right before an LF.
  for (char c : value) {
    if (isForbiddenInValue(static_cast<unsigned char>(c))) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(c));
      refuse(400, "BadRequest",
             "the header " + std::string(name) + " holds the control byte " + byte);
      return false;
    }
  }
  head_.fields.emplace_back(name, value);
  return true;
}

// Decides how the end of the body is found, and refuses a request whose headers leave two readings
// of it: a wrong choice would take body bytes for the next request.
bool HttpRequestReader::decideFraming() {
  bool transferEncoding = false;
  for (const auto& [name, value] : head_.fields) {
    if (equalsIgnoringCase(name, "Content-Length")) {
      // Only digits pass, as std::stoull would also take a sign or leading spaces. Nineteen digits
      // are at most 9999999999999999999, which fits in 64 bits, so it cannot throw for range.
      bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) {
        refuse(400, "BadRequest",
               "Content-Length wants a number of bytes, not \"" + printable(value, 40) + "\"");
        return false;
      }
      // Beyond 19 digits it cannot be a size this front takes anyway.
      uint64_t length = value.size() > 19 ? UINT64_MAX : std::stoull(value);
      // A repeated header with the same number passes; the numbers are compared, so "10" and "010"
      // agree.
      if (head_.contentLength && *head_.contentLength != length) {
        refuse(400, "BadRequest", "the request gives two different Content-Length values");
        return false;
      }
      head_.contentLength = length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      std::string_view codings(value);
      // Goes through a comma-separated list and skips empty items: "gzip, chunked" is refused at
      // gzip. head_.chunked lasts across fields, so chunked given in two separate headers also
      // counts as twice.
      while (!codings.empty()) {
        size_t comma = codings.find(',');
        std::string coding = lower(trim(codings.substr(0, comma)));
        codings = comma == std::string_view::npos ? "" : codings.substr(comma + 1);
        if (coding.empty()) continue;
        if (coding != "chunked") {
          refuse(501, "NotImplemented",
                 "Transfer-Encoding " + printable(coding, 40) +
                     " is not served: send the body as it is, or chunked");
          return false;
        }
        if (head_.chunked) {
          refuse(400, "BadRequest", "the body is declared chunked twice");
          return false;
        }
        head_.chunked = true;
      }
      // Set even when the value names nothing, so that an empty Transfer-Encoding is refused below
      // and not taken for a request without a body.
      transferEncoding = true;
    } else if (equalsIgnoringCase(name, "Expect")) {
      head_.expectsContinue = equalsIgnoringCase(value, "100-continue");
    }
  }
  if (transferEncoding && !head_.chunked) {
    refuse(400, "BadRequest", "Transfer-Encoding names no coding");
    return false;
  }
  if (head_.chunked && head_.contentLength) {
    refuse(400, "BadRequest", "the request gives both Content-Length and Transfer-Encoding");
    return false;
  }
  // Refused from the declared size alone, before a byte of the body is read or room for it is
  // reserved.
  if (head_.contentLength && *head_.contentLength > limits_.maxBody) {
    refuse(
        413, "PayloadTooLarge",
        "the body of " +
            (*head_.contentLength == UINT64_MAX ? std::string("more than 19 digits of bytes")
                                                : std::to_string(*head_.contentLength) + " bytes") +
            " is over the limit of " + limitText(limits_.maxBody));
    return false;
  }
  return true;
}

size_t HttpRequestReader::feedBody(std::string_view bytes) {
  // Bytes past the declared length belong to the next request and are left to the caller.
  size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, bytes.size()));
  body_.Append(bytes.substr(0, take));
  bodyLeft_ -= take;
  if (bodyLeft_ == 0) state_ = State::Complete;
  return take;
}

// Gathers a line in line_ across calls, and returns true once it is whole, with its CR LF removed.
// False means either that the bytes ran out or that the line was refused; state_ tells which. The
// caller clears line_ after use, since the next line is appended to it.
bool HttpRequestReader::takeLine(std::string_view bytes, size_t& consumed, size_t limit,
                                 const char* what) {
  while (consumed < bytes.size()) {
    char c = bytes[consumed++];
    if (c == '\n') {
      if (line_.empty() || line_.back() != '\r') {
        refuse(400, "BadRequest", std::string(what) + " ends without CR LF");
        return false;
      }
      line_.pop_back();
      return true;
    }
    line_.push_back(c);
    if (line_.size() > limit + 1) {
      refuse(400, "BadRequest",
             std::string(what) + " is longer than " + std::to_string(limit) + " bytes");
      return false;
    }
  }
  return false;
}

// Decodes the chunks by going round Size, Data and DataEnd until a chunk of size zero leads to
// Trailer. Each break leaves only the switch; the loop's condition then stops it when the bytes
// run out or the state is no longer Body.
size_t HttpRequestReader::feedChunked(std::string_view bytes) {
  size_t consumed = 0;
  while (consumed < bytes.size() && state_ == State::Body) {
    switch (chunk_) {
      case Chunk::Size: {
        if (!takeLine(bytes, consumed, limits_.maxLine, "a chunk's size line")) break;
        std::string_view line(line_);
        size_t digits = 0;
        uint64_t size = 0;
        bool tooLarge = false;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
          char c = line[digits++];
          // Letters count from 10: "1AF" gives 1, then 1 * 16 + 10 = 26, then 26 * 16 + 15 = 431.
          int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
          // Another shift would push bits out of the top. The size then keeps its earlier value,
          // which is not zero, so an overlong number cannot pass for the last chunk.
          if (size > (UINT64_MAX >> 4))
            tooLarge = true;
          else
            size = size << 4 | static_cast<uint64_t>(v);
        }
        // What follows the size must be an extension begun by ";"; it is checked for control bytes
        // and otherwise ignored.
        std::string_view ext = trim(line.substr(digits));
        bool extOk = ext.empty() || ext[0] == ';';
        for (char c : ext) extOk = extOk && !isForbiddenInValue(static_cast<unsigned char>(c));
        if (digits == 0 || !extOk) {
          refuse(400, "BadRequest",
                 "a chunk does not begin with its size in hex: \"" + printable(line, 40) + "\"");
          break;
        }
        // The view called line points into line_, so it must not be used from here on. DataEnd
        // also counts on line_ being empty.
        line_.clear();
        if (size == 0) {
          chunk_ = Chunk::Trailer;
          break;
        }
        // Subtracting avoids the overflow a sum could have, and cannot go below zero, as each
        // chunk passed this test before its data was stored. With a limit of 100 and 60 stored, a
        // chunk of 40 fits and one of 41 is refused.
        if (tooLarge || size > limits_.maxBody - body_.size()) {
          refuse(413, "PayloadTooLarge",
                 "the chunked body is over the limit of " + limitText(limits_.maxBody));
          break;
        }
        bodyLeft_ = size;
        chunk_ = Chunk::Data;
        break;
      }
      case Chunk::Data: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, bytes.size() - consumed));
        body_.Append(bytes.substr(consumed, take));
        consumed += take;
        bodyLeft_ -= take;
        if (bodyLeft_ == 0) chunk_ = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd: {
        char c = bytes[consumed++];
        // line_ serves as memory between calls: empty means the CR is due, holding the CR means
        // the LF is. The two may arrive in separate pieces.
        if (c != (line_.empty() ? '\r' : '\n')) {
          refuse(400, "BadRequest", "a chunk's data is not followed by CR LF where its size ends");
          break;
        }
        if (c == '\r') {
          line_.push_back(c);
        } else {
          line_.clear();
          chunk_ = Chunk::Size;
        }
        break;
      }
      case Chunk::Trailer: {
        if (!takeLine(bytes, consumed, limits_.maxLine, "a trailer line")) break;
        // The empty line ends the request; with no trailer fields it follows the zero chunk
        // directly.
        if (line_.empty()) {
          state_ = State::Complete;
          break;
        }
        // Trailer fields are read and dropped; they must still be fields.
        trailerBytes_ += line_.size() + 2;
        bool ok = line_.find(':') != std::string::npos &&
                  std::none_of(line_.begin(), line_.end(), [](char c) {
                    return isForbiddenInValue(static_cast<unsigned char>(c));
                  });
        line_.clear();
        if (!ok) {
          // The total is limited as well as each line, since otherwise short trailer lines could
          // go on without end.
          refuse(400, "BadRequest", "a trailer line after the chunks is not NAME: VALUE");
        } else if (trailerBytes_ > limits_.maxHead) {
          refuse(431, "HeadersTooLarge",
                 "the trailer after the chunks is larger than " + limitText(limits_.maxHead));
        }
        break;
      }
    }
  }
  return consumed;
}

}  // namespace cloudfunction::invoke
