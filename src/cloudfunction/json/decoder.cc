#include "cloudfunction/json/decoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "cloudfunction/json/fold_table.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/json/text_scan.h"

namespace cloudfunction::json::detail {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Through char pointers, so the copy is one memcpy.
void appendBytes(std::string& out, const unsigned char* from, const unsigned char* to) {
  out.append(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
}

// Writes r as UTF-8 at w: the number of bytes, 1 to 4.
int encodeUtf8(char32_t r, char* w) {
  if (r < 0x80) {
    w[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    w[0] = static_cast<char>(0xC0 | (r >> 6));
    w[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    w[0] = static_cast<char>(0xE0 | (r >> 12));
    w[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    w[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  w[0] = static_cast<char>(0xF0 | (r >> 18));
  w[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  w[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  w[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Four hex digits that the scanner has checked.
char32_t hex4(const unsigned char* p) {
  char32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned c = p[i];
    r = (r << 4) | (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return r;
}

// Writes the character of the escape at p (its backslash, checked by the
// scanner) at w and moves p past it: the number of bytes written, at most 4
// and never more than the escape's own length.
[[gnu::always_inline]] inline int unescape(const unsigned char*& p, char* w) {
  unsigned char c = p[1];
  p += 2;
  switch (c) {
    case 'b': *w = '\b'; return 1;
    case 'f': *w = '\f'; return 1;
    case 'n': *w = '\n'; return 1;
    case 'r': *w = '\r'; return 1;
    case 't': *w = '\t'; return 1;
    case 'u': break;
    default: *w = static_cast<char>(c); return 1;  // " \ /
  }
  char32_t r = hex4(p);
  p += 4;
  if (r >= 0xD800 && r < 0xE000) {
    // Only a high surrogate directly followed by a low one makes a
    // character; anything else is replaced and the next escape stands on
    // its own.
    char32_t low = 0;
    if (r < 0xDC00 && p[0] == '\\' && p[1] == 'u') low = hex4(p + 2);
    if (low >= 0xDC00 && low < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    } else {
      r = 0xFFFD;
    }
  }
  return encodeUtf8(r, w);
}

bool isNumberByte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// One code point of a key: invalid UTF-8 counts as U+FFFD, one byte long.
char32_t nextRune(std::string_view s, size_t& i) {
  auto p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (*p < 0x80) {
    ++i;
    return *p;
  }
  int n = utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return utf8Decode(p, n);
}

}  // namespace

char32_t foldRune(char32_t c) {
  const FoldRange* first = std::begin(kFoldRanges);
  const FoldRange* last = std::end(kFoldRanges);
  const FoldRange* it =
      std::upper_bound(first, last, c, [](char32_t v, const FoldRange& r) { return v < r.lo; });
  if (it == first) return c;
  --it;
  if (c > it->hi || (c - it->lo) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + it->delta);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = a[i], cb = b[j];
    if ((ca | cb) < 0x80) {
      if (ca != cb) {
        if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        if (ca != cb) return false;
      }
      ++i;
      ++j;
      continue;
    }
    if (foldRune(nextRune(a, i)) != foldRune(nextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

void Decoder::skipString() {
  if (const StringNote* s = note()) {
    p_ += s->length + 2;
    return;
  }
  const unsigned char* p = p_ + 1;
  for (;;) {
    p = findQuoteOrBackslash(p, end_);
    if (*p == '"') break;
    p += 2;
  }
  p_ = p + 1;
}

namespace {

#if defined(__SSE2__)
struct BlockMasks {
  uint64_t quote, backslash, open, close;
};

// Bit i stands for byte i of the 64 bytes at p.
BlockMasks blockMasks(const unsigned char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i case20 = _mm_set1_epi8(0x20);  // '[' | 0x20 == '{', ']' | 0x20 == '}'
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  BlockMasks m{0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i folded = _mm_or_si128(v, case20);
    auto bits = [&](__m128i hit) {
      return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hit))) << (16 * i);
    };
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    m.open |= bits(_mm_cmpeq_epi8(folded, open));
    m.close |= bits(_mm_cmpeq_epi8(folded, close));
  }
  return m;
}

// Bit i is the parity of the bits 0..i of x.
uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}
#endif

}  // namespace

void Decoder::skipValue() {
  skipSpace();
  switch (*p_) {
    case '"': skipString(); return;
    case 't':
    case 'n': p_ += 4; return;
    case 'f': p_ += 5; return;
    case '{':
    case '[': break;
    default: readNumber(); return;
  }
  // A container. In text known to be well-formed only brackets outside
  // strings matter, so they are counted 64 bytes at a time: string bytes are
  // masked out by the running parity of the quotes. A block that holds a
  // backslash (which may escape a quote) goes byte by byte instead.
  const unsigned char* p = p_ + 1;
  int64_t depth = 1;
  bool inString = false;
  for (;;) {
    const unsigned char* limit = end_;
#if defined(__SSE2__)
    while (end_ - p >= 64) {
      BlockMasks m = blockMasks(p);
      if (m.backslash != 0) break;
      uint64_t strings = prefixXor(m.quote) ^ (inString ? ~uint64_t{0} : 0);
      uint64_t opens = m.open & ~strings, closes = m.close & ~strings;
      if (__builtin_popcountll(closes) >= depth) {
        for (uint64_t all = opens | closes; all != 0; all &= all - 1) {
          int i = __builtin_ctzll(all);
          if ((opens >> i) & 1) {
            ++depth;
          } else if (--depth == 0) {
            p_ = p + i + 1;
            return;
          }
        }
      } else {
        depth += __builtin_popcountll(opens) - __builtin_popcountll(closes);
      }
      inString = strings >> 63;
      p += 64;
    }
    if (end_ - p >= 64) limit = p + 64;
#endif
    while (p < limit) {
      unsigned char c = *p;
      if (inString) {
        if (c == '\\') {
          p += 2;
          continue;
        }
        if (c == '"') inString = false;
      } else if (c == '"') {
        inString = true;
      } else if ((c | 0x20) == '{') {
        ++depth;
      } else if ((c | 0x20) == '}' && --depth == 0) {
        p_ = p + 1;
        return;
      }
      ++p;
    }
  }
}

std::string_view Decoder::readNumber() {
  const unsigned char* start = p_;
  while (p_ < end_ && isNumberByte(*p_)) ++p_;
  return {reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)};
}

void Decoder::unescapeRest(std::string& out) {
  const unsigned char* p = p_;
  const unsigned char* run = p;  // bytes not yet copied to out
  for (;;) {
    p = findReaderSpecial(p, end_);
    unsigned char c = *p;
    if (c == '"') break;
    appendBytes(out, run, p);
    if (c >= 0x80) {  // malformed
      out.append(kReplacement, 3);
      ++p;
    } else {
      char w[4];
      out.append(w, static_cast<size_t>(unescape(p, w)));
    }
    run = p;
  }
  appendBytes(out, run, p);
  p_ = p + 1;
}

void Decoder::readNotedString(const StringNote& s, std::string& out) {
  const unsigned char* p = p_ + 1;
  const unsigned char* const close = p + s.length;
  // Sized once for the text: no step makes more bytes than it reads but a
  // malformed byte (one in, three out), which makes room for itself. So the
  // room left is never less than the input left, and a block of 16 input
  // bytes can be stored whole before it is looked at.
  out.clear();
  out.resize(s.length);
  char* w = out.data();
  char* limit = w + out.size();
  for (;;) {
#if defined(__SSE2__)
    // Stores each block, then moves on by the bytes before its first
    // backslash or non-ASCII byte. There is no quote before close.
    const __m128i backslash = _mm_set1_epi8('\\');
    while (close - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), v));
      if (mask != 0) {
        int at = __builtin_ctz(mask);
        p += at;
        w += at;
        break;
      }
      p += 16;
      w += 16;
    }
#endif
    while (p < close && *p != '\\' && *p < 0x80) *w++ = static_cast<char>(*p++);
    if (p == close) break;
    if (*p == '\\') {
      w += unescape(p, w);
      continue;
    }
    const unsigned char* q = skipClean<swar::Stops::kReader>(p, close);
    if (q == p) {
      int n = utf8SequenceLength(p, close);
      if (n == 0) {
        if (limit - w < close - p + 2) {
          size_t at = static_cast<size_t>(w - out.data());
          out.resize(std::max(2 * out.size(), at + static_cast<size_t>(close - p) + 2));
          w = out.data() + at;
          limit = out.data() + out.size();
        }
        std::memcpy(w, kReplacement, 3);
        w += 3;
        ++p;
        continue;
      }
      q = p + n;
    }
    std::memcpy(w, p, static_cast<size_t>(q - p));
    w += q - p;
    p = q;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  p_ = close + 1;
}

std::string_view Decoder::readOtherStringView(const StringNote* s) {
  if (s != nullptr) {
    readNotedString(*s, scratch_);
    return scratch_;
  }
  const unsigned char* start = p_ + 1;
  const unsigned char* p = findReaderSpecial(start, end_);
  if (*p == '"') {
    p_ = p + 1;
    return {reinterpret_cast<const char*>(start), static_cast<size_t>(p - start)};
  }
  scratch_.clear();
  appendBytes(scratch_, start, p);
  p_ = p;
  unescapeRest(scratch_);
  return scratch_;
}

void Decoder::readOtherString(const StringNote* s, std::string& out) {
  if (s != nullptr) {
    readNotedString(*s, out);
    return;
  }
  const unsigned char* start = p_ + 1;
  const unsigned char* p = findReaderSpecial(start, end_);
  out.clear();
  appendBytes(out, start, p);
  p_ = p;
  if (*p == '"') {
    ++p_;
    return;
  }
  unescapeRest(out);
}

bool Decoder::enterObject() {
  ++p_;
  skipSpace();
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  return true;
}

std::string_view Decoder::readKey() {
  std::string_view key = readStringView();
  skipSpace();
  ++p_;  // ':'
  return key;
}

bool Decoder::nextMember() {
  skipSpace();
  bool more = *p_ == ',';
  ++p_;
  if (more) skipSpace();
  return more;
}

bool Decoder::enterArray() {
  ++p_;
  skipSpace();
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  return true;
}

bool Decoder::nextElement() {
  skipSpace();
  bool more = *p_ == ',';
  ++p_;
  return more;
}

void Decoder::mismatch(TypeTextFn type) {
  if (!error_) {
    const char* kind = "number";
    switch (*p_) {
      case '{': kind = "object"; break;
      case '[': kind = "array"; break;
      case '"': kind = "string"; break;
      case 't':
      case 'f': kind = "bool"; break;
    }
    recordMismatch(kind, type, p_);
  }
  skipValue();
}

void Decoder::numberMismatch(std::string_view literal, TypeTextFn type) {
  if (!error_)
    recordMismatch("number " + std::string(literal), type,
                   reinterpret_cast<const unsigned char*>(literal.data()));
}

void Decoder::recordMismatch(std::string kind, TypeTextFn type, const unsigned char* at) {
  std::string record, field;
  if (path_ != nullptr) {
    record = path_->record();
    std::vector<std::string_view> keys;
    for (const FieldScope::Frame* f = path_; f != nullptr; f = f->parent) keys.push_back(f->key);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      if (!field.empty()) field.push_back('.');
      field.append(*it);
    }
  }
  error_ = std::make_shared<const UnmarshalTypeError>(std::move(kind), type(), std::move(record),
                                                      std::move(field), at - begin_);
}

}  // namespace cloudfunction::json::detail
