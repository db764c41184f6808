// The first pass of reading: a well-formedness check over the whole input.
// One loop over the bytes with the open arrays and objects kept in a bit
// stack on the C stack (one bit per level, at most 10000 levels), so any
// nesting is checked without recursion or allocation.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/text_scan.h"

namespace json {
namespace {

// The array or object that would open level 10001 is refused; level 10000 is still accepted.
constexpr int kMaxDepth = 10000;

bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Of the code points 0x80..0xFF, the graphic ones (letters, marks, numbers,
// punctuation and symbols) are shown as themselves. Not graphic: the C1
// controls 0x80..0x9F, the no-break space 0xA0 (a space separator other
// than the ASCII space) and the soft hyphen 0xAD (a format character).
bool isGraphicLatin1(unsigned char c) { return c >= 0xA1 && c != 0xAD; }

// The offending byte as the message shows it, in single quotes.
std::string quoteByte(unsigned char c) {
  char buf[16];
  switch (c) {
    case '\'': return "'\\''";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
  }
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x80) {
    buf[0] = '\'';
    buf[1] = static_cast<char>(c);
    buf[2] = '\'';
    buf[3] = 0;
  } else if (isGraphicLatin1(c)) {
    // The character with the byte's value as its code point, in UTF-8.
    buf[0] = '\'';
    // Splits the byte into the two bytes of its UTF-8 form. For 0xE9, the top two bits give 0xC0 |
    // 3 = 0xC3 and the low six give 0x80 | 0x29 = 0xA9, which displays as é.
    buf[1] = static_cast<char>(0xC0 | (c >> 6));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    buf[3] = '\'';
    buf[4] = 0;
  } else {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  }
  return buf;
}

class Scanner {
 public:
  explicit Scanner(std::string_view data)
      : begin_(reinterpret_cast<const unsigned char*>(data.data())),
        p_(begin_),
        end_(begin_ + data.size()) {}

  errors::Error run();

 private:
  // Reads the byte at p_, so callers must have ruled out p_ == end_ first. The offset counts the
  // bytes up to and including the offending one: a bad first byte is reported at 1.
  errors::Error invalid(const char* context) const {
    return std::make_shared<const SyntaxError>(
        "invalid character " + quoteByte(*p_) + " " + context, p_ - begin_ + 1);
  }
  errors::Error endOfInput() const {
    return std::make_shared<const SyntaxError>("unexpected end of JSON input", end_ - begin_);
  }
  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  // Scans a string whose opening quote has been consumed.
  errors::Error string();
  errors::Error number();
  errors::Error literal(const char* word, const char* const contexts[]);

  // Opens a level: its bit is 1 for an object and 0 for an array. Level index 64, for example,
  // goes to bit 0 of word 1. False means that the limit is reached and nothing was changed.
  bool push(bool object) {
    if (depth_ >= kMaxDepth) return false;
    uint64_t bit = uint64_t{1} << (depth_ % 64);
    if (object) stack_[depth_ / 64] |= bit;
    else stack_[depth_ / 64] &= ~bit;
    ++depth_;
    return true;
  }
  // Looks at the innermost open level, so depth_ must be at least 1; run() deals with depth 0
  // before asking.
  bool inObject() const { return (stack_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  int depth_ = 0;
  // Rounded up to whole words: (10000 + 63) / 64 = 157 words, room for 10048 levels.
  uint64_t stack_[(kMaxDepth + 63) / 64];
};

// Hops from one stop byte to the next. On success p_ is just past the closing quote; on an invalid
// byte it stays there, so that invalid() can quote it.
errors::Error Scanner::string() {
  for (;;) {
    p_ = detail::findStringStop(p_, end_);
    if (p_ == end_) return endOfInput();
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return nullptr;
    }
    if (c < 0x20) return invalid("in string literal");
    // A backslash.
    if (++p_ == end_) return endOfInput();
    c = *p_;
    if (c == 'u') {
      // Checks for four hex digits and no more; whether surrogate escapes form pairs is not looked
      // at here.
      for (int i = 0; i < 4; ++i) {
        if (++p_ == end_) return endOfInput();
        if (!isHex(*p_)) return invalid("in \\u hexadecimal character escape");
      }
      ++p_;
    } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
               c == 'r' || c == 't') {
      ++p_;
    } else {
      return invalid("in string escape code");
    }
  }
}

// Expects p_ at '-' or a digit. A number has no closing mark, so running into end_ after a digit
// is a valid finish, while running into it after '-', '.', 'e' or an exponent sign is an
// unexpected end.
errors::Error Scanner::number() {
  if (*p_ == '-') {
    if (++p_ == end_) return endOfInput();
    if (!isDigit(*p_)) return invalid("in numeric literal");
  }
  // A leading zero ends the integer part. In 01 the scan stops at the 1, which run() then rejects
  // as a character after the value.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (++p_ < end_ && isDigit(*p_)) {
    }
  }
  if (p_ < end_ && *p_ == '.') {
    if (++p_ == end_) return endOfInput();
    if (!isDigit(*p_)) return invalid("after decimal point in numeric literal");
    while (++p_ < end_ && isDigit(*p_)) {
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    if (++p_ == end_) return endOfInput();
    if (*p_ == '+' || *p_ == '-') {
      if (++p_ == end_) return endOfInput();
    }
    if (!isDigit(*p_)) return invalid("in exponent of numeric literal");
    while (++p_ < end_ && isDigit(*p_)) {
    }
  }
  return nullptr;
}

// The switch in run() has already matched word[0], so comparison starts at index 1 and contexts[i
// - 1] names the letter expected at i. For trx, i is 2 and the message says that 'u' was expected.
errors::Error Scanner::literal(const char* word, const char* const contexts[]) {
  for (int i = 1; word[i] != 0; ++i) {
    if (++p_ == end_) return endOfInput();
    if (*p_ != static_cast<unsigned char>(word[i])) return invalid(contexts[i - 1]);
  }
  ++p_;
  return nullptr;
}

constexpr const char* kTrue[] = {"in literal true (expecting 'r')",
                                 "in literal true (expecting 'u')",
                                 "in literal true (expecting 'e')"};
constexpr const char* kFalse[] = {
    "in literal false (expecting 'a')", "in literal false (expecting 'l')",
    "in literal false (expecting 's')", "in literal false (expecting 'e')"};
constexpr const char* kNull[] = {"in literal null (expecting 'u')",
                                 "in literal null (expecting 'l')",
                                 "in literal null (expecting 'l')"};

// A state machine of three labels: value expects a value, key an object key, and after_value
// whatever may follow a finished value. For {"a":[1]} the depth goes to 1, then 2; ']' brings it
// back to 1, where the bit says object again, and '}' brings it to 0.
errors::Error Scanner::run() {
  errors::Error e;
value:
  skipSpace();
  if (p_ == end_) return endOfInput();
  switch (*p_) {
    case '{':
      if (!push(true))
        return std::make_shared<const SyntaxError>("exceeded max depth", p_ - begin_ + 1);
      ++p_;
      skipSpace();
      if (p_ == end_) return endOfInput();
      // An empty object is accepted here alone. After a comma the code insists on a quote, so
      // {"a":1,} fails.
      if (*p_ == '}') {
        ++p_;
        --depth_;
        goto after_value;
      }
      if (*p_ != '"') return invalid("looking for beginning of object key string");
      goto key;
    case '[':
      if (!push(false))
        return std::make_shared<const SyntaxError>("exceeded max depth", p_ - begin_ + 1);
      ++p_;
      skipSpace();
      if (p_ == end_) return endOfInput();
      // Likewise for an empty array: a comma leads back to value, where the ']' of [1,] is not the
      // beginning of a value.
      if (*p_ == ']') {
        ++p_;
        --depth_;
        goto after_value;
      }
      goto value;
    case '"':
      ++p_;
      e = string();
      break;
    case 't': e = literal("true", kTrue); break;
    case 'f': e = literal("false", kFalse); break;
    case 'n': e = literal("null", kNull); break;
    default:
      if (*p_ != '-' && !isDigit(*p_)) return invalid("looking for beginning of value");
      e = number();
      break;
  }
  if (e) return e;
  goto after_value;

key:  // at the opening quote of an object key
  ++p_;
  if ((e = string())) return e;
  skipSpace();
  if (p_ == end_) return endOfInput();
  if (*p_ != ':') return invalid("after object key");
  ++p_;
  goto value;

after_value:
  skipSpace();
  // With nothing open the document is complete, and just white space may follow it.
  if (depth_ == 0) {
    if (p_ != end_) return invalid("after top-level value");
    return nullptr;
  }
  if (p_ == end_) return endOfInput();
  if (inObject()) {
    if (*p_ == ',') {
      ++p_;
      skipSpace();
      if (p_ == end_) return endOfInput();
      if (*p_ != '"') return invalid("looking for beginning of object key string");
      goto key;
    }
    if (*p_ != '}') return invalid("after object key:value pair");
  } else {
    if (*p_ == ',') {
      ++p_;
      goto value;
    }
    if (*p_ != ']') return invalid("after array element");
  }
  // Both closing brackets arrive here, already matched against the kind of the innermost level.
  // The closed container is itself a finished value, so its parent is examined next.
  ++p_;
  --depth_;
  goto after_value;
}

}  // namespace

// Null means well-formed; otherwise the first problem met is returned and scanning stops there.
// Empty or blank input is an unexpected end.
errors::Error Valid(std::string_view data) { return Scanner(data).run(); }

}  // namespace json
