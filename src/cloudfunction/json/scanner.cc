// The first pass of reading: a well-formedness check over the whole input.
// One loop over the bytes with the open arrays and objects kept in a bit
// stack on the C stack (one bit per level, at most 10000 levels), so any
// nesting is checked without recursion or allocation.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cloudfunction/json/flat_object.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/json/long_strings.h"
#include "cloudfunction/json/text_scan.h"

#if CLOUDFUNCTION_JSON_AVX2
#include <cpuid.h>
#endif

#if CLOUDFUNCTION_JSON_AVX2
namespace cloudfunction::json::detail {

// By the CPUID instruction itself, when first asked: libgcc's check
// (__builtin_cpu_supports) would run its detection at every process start,
// which a virtual machine makes slow.
bool haveAvx2() {
  static const bool have = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    static_cast<void>(high);
    if ((low & 6) != 6) return false;  // the system saves XMM and YMM state
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & bit_AVX2) != 0;
  }();
  return have;
}

}  // namespace cloudfunction::json::detail
#endif

namespace cloudfunction::json {
namespace {

constexpr int kMaxDepth = 10000;

bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr auto kHex = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'f'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  return t;
}();
bool isHex(unsigned char c) { return kHex[c]; }
// The bytes that may follow a backslash, 'u' aside.
constexpr auto kSimpleEscape = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t[c] = true;
  return t;
}();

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
    buf[1] = static_cast<char>(0xC0 | (c >> 6));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    buf[3] = '\'';
    buf[4] = 0;
  } else {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  }
  return buf;
}

[[gnu::noinline]] errors::Error invalid(const unsigned char* begin, const unsigned char* at,
                                        const char* context) {
  return std::make_shared<const SyntaxError>("invalid character " + quoteByte(*at) + " " + context,
                                             at - begin + 1);
}

[[gnu::noinline]] errors::Error endOfInput(const unsigned char* begin, const unsigned char* end) {
  return std::make_shared<const SyntaxError>("unexpected end of JSON input", end - begin);
}

[[gnu::noinline]] errors::Error tooDeep(const unsigned char* begin, const unsigned char* at) {
  return std::make_shared<const SyntaxError>("exceeded max depth", at - begin + 1);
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

// The whole check is one function with the cursor in a local, so that it
// stays in a register; the steps are macros over it. Strings are noted in
// notes when it is given.
errors::Error scan(const unsigned char* const begin, const unsigned char* const end,
                   detail::StringNotes* notes) {
  const unsigned char* p = begin;
  const unsigned char* text = nullptr;  // the first byte of the string being scanned
  bool escaped = false, nonAscii = false;
  int depth = 0;
  bool inObject = false;                  // the innermost open container is an object
  bool inKey = false;                     // the string being scanned is an object key
  uint64_t stack[(kMaxDepth + 63) / 64];  // bit per level: 1 for an object

#define CF_SKIP_SPACE()     \
  if (p < end && *p <= ' ') \
    while (p < end && isSpace(*p)) ++p
#define CF_NEED_BYTE() \
  if (p == end) return endOfInput(begin, end)
#define CF_PUSH(object)                                                    \
  do {                                                                     \
    if (depth == kMaxDepth) return tooDeep(begin, p);                      \
    uint64_t& word = stack[depth / 64];                                    \
    uint64_t bit = uint64_t{1} << (depth % 64);                            \
    if (depth % 64 == 0) word = 0; /* a word is first used at its bit 0 */ \
    word = object ? word | bit : word & ~bit;                              \
    ++depth;                                                               \
    inObject = object;                                                     \
  } while (0)
#define CF_POP()                                                                   \
  do {                                                                             \
    --depth;                                                                       \
    inObject = depth > 0 && ((stack[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1); \
  } while (0)

value:
  CF_SKIP_SPACE();
  CF_NEED_BYTE();
  switch (*p) {
    case '{':
      CF_PUSH(true);
      ++p;
      CF_SKIP_SPACE();
      CF_NEED_BYTE();
      if (*p == '}') {
        ++p;
        CF_POP();
        goto after_value;
      }
      if (*p != '"') return invalid(begin, p, "looking for beginning of object key string");
      goto key;
    case '[':
      CF_PUSH(false);
      ++p;
      CF_SKIP_SPACE();
      CF_NEED_BYTE();
      if (*p == ']') {
        ++p;
        CF_POP();
        goto after_value;
      }
      goto value;
    case '"': ++p; goto string;
    case 't':
    case 'f':
    case 'n': {
      if (end - p >= 4 && (std::memcmp(p, "true", 4) == 0 || std::memcmp(p, "null", 4) == 0)) {
        p += 4;
        goto after_value;
      }
      if (end - p >= 5 && std::memcmp(p, "false", 5) == 0) {
        p += 5;
        goto after_value;
      }
      const char* word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
      const char* const* contexts = *p == 't' ? kTrue : *p == 'f' ? kFalse : kNull;
      for (int i = 1; word[i] != 0; ++i) {
        ++p;
        CF_NEED_BYTE();
        if (*p != static_cast<unsigned char>(word[i])) return invalid(begin, p, contexts[i - 1]);
      }
      ++p;
      goto after_value;
    }
    default: break;
  }
  // A number.
  if (*p == '-') {
    ++p;
    CF_NEED_BYTE();
    if (!isDigit(*p)) return invalid(begin, p, "in numeric literal");
  } else if (!isDigit(*p)) {
    return invalid(begin, p, "looking for beginning of value");
  }
  if (*p == '0') {
    ++p;
  } else {
    do ++p;
    while (p < end && isDigit(*p));
  }
  if (p < end && *p == '.') {
    ++p;
    CF_NEED_BYTE();
    if (!isDigit(*p)) return invalid(begin, p, "after decimal point in numeric literal");
    do ++p;
    while (p < end && isDigit(*p));
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    CF_NEED_BYTE();
    if (*p == '+' || *p == '-') {
      ++p;
      CF_NEED_BYTE();
    }
    if (!isDigit(*p)) return invalid(begin, p, "in exponent of numeric literal");
    do ++p;
    while (p < end && isDigit(*p));
  }
  goto after_value;

key:  // at the opening quote of an object key
  inKey = true;
  ++p;
string:  // after an opening quote
  text = p;
  escaped = nonAscii = false;
  for (;;) {
    p = detail::findStringStop(p, end, nonAscii);
    CF_NEED_BYTE();
    if (*p == '"') break;
    if (*p < 0x20) return invalid(begin, p, "in string literal");
    escaped = true;
    ++p;  // the backslash
    CF_NEED_BYTE();
    unsigned char c = *p;
    if (c == 'u') {
      // Four digits checked at once where they are there; the byte-by-byte
      // loop finds the one to blame otherwise.
      if (end - p > 4 && isHex(p[1]) && isHex(p[2]) && isHex(p[3]) && isHex(p[4])) {
        p += 5;
        continue;
      }
      for (int i = 0; i < 4; ++i) {
        ++p;
        CF_NEED_BYTE();
        if (!isHex(*p)) return invalid(begin, p, "in \\u hexadecimal character escape");
      }
    } else if (!kSimpleEscape[c]) {
      return invalid(begin, p, "in string escape code");
    }
    ++p;
  }
  if (notes != nullptr)
    notes->add(static_cast<size_t>(text - 1 - begin), static_cast<size_t>(p - text),
               !escaped && !nonAscii);
  ++p;
  if (!inKey) goto after_value;
  inKey = false;
  CF_SKIP_SPACE();
  CF_NEED_BYTE();
  if (*p != ':') return invalid(begin, p, "after object key");
  ++p;
  goto value;

after_value:
  CF_SKIP_SPACE();
  if (depth == 0) {
    if (p != end) return invalid(begin, p, "after top-level value");
    return nullptr;
  }
  CF_NEED_BYTE();
  if (inObject) {
    if (*p == ',') {
      ++p;
      CF_SKIP_SPACE();
      CF_NEED_BYTE();
      if (*p != '"') return invalid(begin, p, "looking for beginning of object key string");
      goto key;
    }
    if (*p != '}') return invalid(begin, p, "after object key:value pair");
  } else {
    if (*p == ',') {
      ++p;
      goto value;
    }
    if (*p != ']') return invalid(begin, p, "after array element");
  }
  ++p;
  CF_POP();
  goto after_value;

#undef CF_SKIP_SPACE
#undef CF_NEED_BYTE
#undef CF_PUSH
#undef CF_POP
}

// Past the plain string at p, noting where its quote is and its length:
// false when there is none.
[[gnu::always_inline]] inline bool skipPlainString(const unsigned char*& p,
                                                   const unsigned char* begin,
                                                   const unsigned char* end, std::size_t& quote,
                                                   std::size_t& length) {
  if (p == end || *p != '"') return false;
  const unsigned char* text = p + 1;
  const unsigned char* close = detail::findPlainStop(text, end);
  if (close == end || *close != '"') return false;
  quote = static_cast<std::size_t>(p - begin);
  length = static_cast<std::size_t>(close - text);
  p = close + 1;
  return true;
}

}  // namespace

namespace detail {

bool scanFlatObject(std::string_view data, FlatObject& object) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned char* const end = begin + data.size();
  const unsigned char* p = begin;
  // Most tokens have no space before them: one test tells.
  auto skipSpace = [&p, end] {
    if (p < end && *p <= ' ')
      while (p < end && isSpace(*p)) ++p;
  };
  skipSpace();
  if (p == end || *p != '{') return false;
  ++p;
  skipSpace();
  std::size_t n = 0;
  if (p < end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      if (n == kFlatMembers) return false;
      FlatMember& m = object.members[n++];
      if (!skipPlainString(p, begin, end, m.keyQuote, m.keyLength)) return false;
      skipSpace();
      if (p == end || *p != ':') return false;
      ++p;
      skipSpace();
      if (!skipPlainString(p, begin, end, m.valueQuote, m.valueLength)) return false;
      skipSpace();
      if (p == end) return false;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p != ',') return false;
      ++p;
      skipSpace();
    }
  }
  skipSpace();
  if (p != end) return false;
  object.count = n;
  return true;
}

errors::Error validate(std::string_view data, StringNotes* notes) {
  auto begin = reinterpret_cast<const unsigned char*>(data.data());
  return scan(begin, begin + data.size(), notes);
}

}  // namespace detail

errors::Error Valid(std::string_view data) { return detail::validate(data, nullptr); }

}  // namespace cloudfunction::json
