// Writing: string escaping, float forms, Base64, and the writer's errors.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "cloudfunction/json/json.h"
#include "cloudfunction/json/text_scan.h"

namespace cloudfunction::json::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Float forms: the shortest digits that read back exactly at the value's
// own width, as std::to_chars's shortest scientific form gives them
// ("d.ddde+XX"; fixed format would print every integer digit of a large
// value, more than it holds), laid out in plain decimal when the decimal
// exponent is from -6 to 20 and in the exponent form otherwise ("1e-7",
// "1e+21"). That exponent decides as the magnitude against 1e-6 and 1e21 at
// the value's width would: reading rounds monotonically, so no value below
// either bound has shortest digits at or above it, nor the other way round.
//
// The digits after the first are moved as a fixed 16 bytes (all of them and
// some beyond, which are overwritten or left out): cheaper than copies of
// the exact lengths.
template <class Out, class F>
void appendShortest(Out& out, F v) {
  char sci[48];
  char* end = std::to_chars(sci, sci + 32, v, std::chars_format::scientific).ptr;
  const bool negative = sci[0] == '-';
  const char* m = sci + (negative ? 1 : 0);  // first digit; the others from m + 2
  // Two exponent digits, or three.
  char* e = end[-4] == 'e' ? end - 4 : end - 5;
  const int count = e == m + 1 ? 1 : static_cast<int>(e - m - 1);
  int exponent = (end[-2] - '0') * 10 + (end[-1] - '0');
  if (end - e == 5) exponent += (e[2] - '0') * 100;
  if (e[1] == '-') exponent = -exponent;

  if (exponent < -6 || exponent >= 21) {
    // At least two exponent digits: a leading zero only in "e-0d".
    if (end - e == 4 && e[2] == '0') {
      e[2] = e[3];
      --end;
    }
    out.append(sci, static_cast<size_t>(end - sci));
    return;
  }
  char text[64];
  char* w = text;
  if (negative) *w++ = '-';
  if (exponent < 0) {
    std::memcpy(w, "0.00000", 8);
    w += 1 - exponent;
    w[0] = m[0];
    std::memcpy(w + 1, m + 2, 16);
    w += count;
  } else {
    w[0] = m[0];
    std::memcpy(w + 1, m + 2, 16);
    if (count <= exponent + 1) {
      std::memset(w + count, '0', 24);
      w += exponent + 1;
    } else {
      w[exponent + 1] = '.';
      std::memcpy(w + exponent + 2, m + 2 + exponent, 16);
      w += count + 1;
    }
  }
  out.append(text, static_cast<size_t>(w - text));
}

// The first byte at or after p that the writer does not copy as it is: an
// ASCII byte that kWriterCopies refuses, the first byte of a malformed UTF-8
// sequence or of U+2028 or U+2029; or end.
const unsigned char* findWriterSpecial(const unsigned char* p, const unsigned char* end) {
  for (;;) {
    // Plain ASCII 16 bytes at a step, then runs with other characters 8
    // at a step, then one character.
    p = findWriterStop(p, end);
    if (p == end) return p;
    unsigned char c = *p;
    if (c < 0x80) {
      if (!kWriterCopies[c]) return p;
      ++p;
      continue;
    }
    if (const unsigned char* q = skipClean<swar::Stops::kWriter>(p, end); q != p) {
      p = q;
      continue;
    }
    int n = utf8SequenceLength(p, end);
    if (n == 0 || (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9))) return p;
    p += n;
  }
}

// The escape of an ASCII byte that cannot stand as itself in a string.
template <class Out>
void appendAsciiEscape(Out& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    default: {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}
// The length of the written form of the text [p, end), quotes left out.
size_t escapedLength(const unsigned char* p, const unsigned char* end) {
  size_t n = 0;
  for (;;) {
    const unsigned char* stop = findWriterSpecial(p, end);
    n += static_cast<size_t>(stop - p);
    if (stop == end) return n;
    p = stop;
    unsigned char c = *p;
    if (c < 0x80) {
      bool shortForm = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t';
      n += shortForm ? 2 : 6;
      ++p;
    } else {
      n += 6;  // \u2028, \u2029 or \ufffd
      p += c == 0xE2 && end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9) ? 3 : 1;
    }
  }
}

// A text at least this long grows the output at most twice: first for it
// as it stands, then, at its first escape, for its exact written form, so
// that it is never moved again however many bytes it escapes. When it is
// most of the output, both are exact: a long reply is not left with the
// spare half of a doubling. (Each exact growth is then paid for by the
// text's own bytes, so many long texts in a row still cost linear time.)
constexpr size_t kLongText = 4096;
// Room left after a long text for what closes the document around it
// (brackets, a short field), so that a reply that is mostly one long text
// is not moved to grow by a few bytes.
constexpr size_t kTail = 64;

// Room for n bytes in all: exactly where the output allows it (std::string
// may round up).
void reserveExact(std::string& out, size_t n) { out.reserve(n); }
void reserveExact(ByteOutput& out, size_t n) { out.reserveExact(n); }

// Out of line: the short texts' path stays small.
template <class Out>
[[gnu::noinline]] void appendStringTo(Out& out, std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  const bool isLong = s.size() >= kLongText;
  const bool exact = isLong && out.size() <= s.size();
  auto reserve = [&out, exact](size_t n) {
    if (exact)
      reserveExact(out, n);
    else
      out.reserve(n);
  };
  reserve(out.size() + s.size() + 2 + (isLong ? kTail : 0));
  out.push_back('"');
  bool sized = !isLong;  // a long text's exact written length is reserved
  for (;;) {
    const unsigned char* stop = findWriterSpecial(p, end);
    out.append(reinterpret_cast<const char*>(p), stop - p);
    if (stop == end) break;
    p = stop;
    if (!sized) {
      reserve(out.size() + escapedLength(p, end) + 1 + kTail);
      sized = true;
    }
    unsigned char c = *p;
    if (c < 0x80) {
      appendAsciiEscape(out, c);
      ++p;
    } else if (c == 0xE2 && end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      out.append("\\ufffd");
      ++p;
    }
  }
  out.push_back('"');
}

// A short text with no byte to escape (most texts of a reply) is written
// with its quotes in one append.
constexpr size_t kShortText = 16;

// The text s with its quotes when it is short and has no byte that is not
// copied as it stands; false, with nothing written, for any other. It is
// copied into 16 bytes filled out with a plain byte, which the search takes
// in one step of its width rather than a byte at a time.
template <class Out>
bool appendShortPlain(Out& out, std::string_view s) {
  if (s.size() > kShortText) return false;
  char text[1 + kShortText + 1];
  std::memset(text, 'a', sizeof text);
  text[0] = '"';
  std::char_traits<char>::copy(text + 1, s.data(), s.size());  // nothing for an empty text
  static_assert(kShortText == 16);
  if (!writerCopies16(reinterpret_cast<const unsigned char*>(text + 1))) return false;
  text[1 + s.size()] = '"';
  out.append(text, s.size() + 2);
  return true;
}

template <class Out>
void appendBase64To(Out& out, const record::Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t n = bytes.size();
  size_t start = out.size();
  out.resize(start + 2 + (n + 2) / 3 * 4);
  char* w = out.data() + start;
  *w++ = '"';
  const uint8_t* p = bytes.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 0x3F];
    *w++ = kAlphabet[(v >> 6) & 0x3F];
    *w++ = kAlphabet[v & 0x3F];
  }
  if (size_t rest = n - i) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 0x3F];
    *w++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *w++ = '=';
  }
  *w = '"';
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  if (!appendShortPlain(out, s)) appendStringTo(out, s);
}
void appendString(ByteOutput& out, std::string_view s) {
  if (!appendShortPlain(out, s)) appendStringTo(out, s);
}
void appendFloat(std::string& out, double v) { appendShortest(out, v); }
void appendFloat(std::string& out, float v) { appendShortest(out, v); }
void appendFloat(ByteOutput& out, double v) { appendShortest(out, v); }
void appendFloat(ByteOutput& out, float v) { appendShortest(out, v); }
void appendBase64(std::string& out, const record::Bytes& bytes) { appendBase64To(out, bytes); }
void appendBase64(ByteOutput& out, const record::Bytes& bytes) { appendBase64To(out, bytes); }

void appendStringScalar(std::string& out, std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const unsigned char* run = p;
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (kWriterCopies[c]) {
        ++p;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), p - run);
      appendAsciiEscape(out, c);
      run = ++p;
      continue;
    }
    int n = utf8SequenceLength(p, end);
    if (n == 0) {
      out.append(reinterpret_cast<const char*>(run), p - run);
      out.append("\\ufffd");
      run = ++p;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in some readers.
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out.append(reinterpret_cast<const char*>(run), p - run);
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
      run = p;
      continue;
    }
    p += n;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  out.push_back('"');
}

errors::Error unsupportedType(const std::string& type) {
  return std::make_shared<const UnsupportedTypeError>(type);
}

errors::Error unsupportedValue(double v) {
  return std::make_shared<const UnsupportedValueError>(std::isnan(v) ? "NaN"
                                                       : v > 0       ? "+Inf"
                                                                     : "-Inf");
}

errors::Error tooDeep() {
  return std::make_shared<const UnsupportedValueError>("exceeded max depth");
}

}  // namespace cloudfunction::json::detail
