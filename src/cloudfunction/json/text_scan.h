// Byte-level helpers shared by the scanner, the decoder and the encoder:
// bulk searches over string contents and UTF-8 sequence checks.
//
// The searches take 16 bytes at a step with SSE2 where it is available,
// then 8 bytes at a step as one 64-bit word (SWAR), then single bytes for
// the last few. A word is only loaded when 8 bytes remain. The scanner's
// and the writer's searches first take long runs 32 bytes at a step with
// AVX2 on x86-64 processors that have it (checked at start-up). Each has a
// plain byte-at-a-time twin in namespace scalar, which the tests compare it
// with.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cloudfunction::json::detail {

// Word-at-a-time primitives. A word holds 8 bytes with the first one in its
// low byte whatever the machine's byte order, and a mask has bit 7 of byte
// i set when byte i matches. Every test is exact per byte (no carry crosses
// into the next byte), so any bit of a mask can be trusted, not just the
// lowest.
namespace swar {

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHigh = 0x8080808080808080;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;

// The 8 bytes at p; the caller has checked that 8 remain.
inline uint64_t load(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Bytes that are zero.
constexpr uint64_t zero(uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); }
// Bytes equal to c.
constexpr uint64_t equal(uint64_t w, unsigned char c) { return zero(w ^ (kOnes * c)); }
// Bytes below n, for n at most 0x80.
constexpr uint64_t below(uint64_t w, unsigned n) {
  return ~(((w & kLow7) + kOnes * (0x80 - n)) | w) & kHigh;
}
// Bytes at least n, for n at least 0x80.
constexpr uint64_t atLeast(uint64_t w, unsigned n) {
  return ((w & kLow7) + kOnes * (0x100 - n)) & w & kHigh;
}
// The index of the first matching byte of a nonzero mask.
constexpr int first(uint64_t mask) { return std::countr_zero(mask) >> 3; }

// What ends a clean run besides malformed UTF-8.
enum class Stops {
  kReader,  // '"' and '\\' (the reader's text has no control bytes left)
  kWriter,  // what the writer escapes: '"', '\\', '<', '>', '&', control
            // bytes, and U+2028 and U+2029
};

// How many of the 8 bytes of w, read from a character boundary, are whole
// well-formed UTF-8 characters with no stop among them. A character that
// runs past the word is not counted, so the result is the offset of a
// character boundary, a stop or the first byte of a malformed sequence.
// Errors are marked at the byte where the clean prefix must end: a stray
// continuation byte at itself, anything else wrong with a character at its
// first byte.
template <Stops kStops>
inline int cleanPrefix(uint64_t w) {
  uint64_t stop = equal(w, '"') | equal(w, '\\');
  if constexpr (kStops == Stops::kWriter)
    stop |= below(w, 0x20) | equal(w, '<') | equal(w, '>') | equal(w, '&');
  uint64_t high = w & kHigh;
  if (high == 0) return stop == 0 ? 8 : first(stop);  // ASCII only
  uint64_t bit6 = (w << 1) & kHigh, bit5 = (w << 2) & kHigh, bit4 = (w << 3) & kHigh;
  uint64_t cont = high & ~bit6;   // 0x80..0xBF
  uint64_t lead = high & bit6;    // 0xC0..0xFF
  uint64_t lead3 = lead & bit5;   // 0xE0..0xFF: three bytes or more
  uint64_t lead4 = lead3 & bit4;  // 0xF0..0xFF: four bytes
  // The continuation bytes each lead byte asks for, at the positions that
  // follow it; those past the word are shifted out.
  uint64_t wanted = (lead << 8) | (lead3 << 16) | (lead4 << 24);
  uint64_t stray = cont & ~wanted;
  uint64_t missing = (lead & ~(cont >> 8)) | (lead3 & ~(cont >> 16)) | (lead4 & ~(cont >> 24));
  // Lead bytes that are never valid: 0xC0 and 0xC1 (overlong), 0xF5..0xFF.
  uint64_t badLead = equal(w & ~kOnes, 0xC0) | atLeast(w, 0xF5);
  // Second bytes out of range for their lead, marked at the lead: after
  // 0xE0 below 0xA0 (overlong), after 0xED above 0x9F (surrogates), after
  // 0xF0 below 0x90 (overlong), after 0xF4 above 0x8F (above U+10FFFF).
  uint64_t next = w >> 8;
  uint64_t nextBelowA0 = ~(next << 2) & kHigh;                  // bit 5 clear
  uint64_t nextBelow90 = ~((next << 2) | (next << 3)) & kHigh;  // bits 5 and 4 clear
  uint64_t range = (equal(w, 0xE0) & nextBelowA0) | (equal(w, 0xED) & ~nextBelowA0) |
                   (equal(w, 0xF0) & nextBelow90) | (equal(w, 0xF4) & ~nextBelow90);
  uint64_t bad = stop | stray | missing | badLead | range;
  if constexpr (kStops == Stops::kWriter) {
    // E2 80 A8 and E2 80 A9, marked at the E2.
    bad |= equal(w, 0xE2) & (equal(w, 0x80) >> 8) & (equal(w & ~kOnes, 0xA8) >> 16);
  }
  return bad == 0 ? 8 : first(bad);
}

}  // namespace swar

// The length of the well-formed UTF-8 sequence that starts at p (whose first
// byte is 0x80 or above), or 0 when it is not one: stray continuation bytes,
// overlong forms, surrogates, code points above U+10FFFF and truncated
// sequences are all refused.
inline int utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  ptrdiff_t room = end - p;
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return room >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (room < 3) return 0;
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (room < 4) return 0;
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// The code point of a sequence that utf8SequenceLength accepted with length n.
inline char32_t utf8Decode(const unsigned char* p, int n) {
  switch (n) {
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

// The byte-at-a-time forms of the searches below, which the tests hold
// the fast forms to.
namespace scalar {

inline const unsigned char* findStringStop(const unsigned char* p, const unsigned char* end,
                                           bool& nonAscii) {
  for (; p < end && *p != '"' && *p != '\\' && *p >= 0x20; ++p)
    if (*p >= 0x80) nonAscii = true;
  return p;
}

inline const unsigned char* findStringSpecial(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p != '"' && *p != '\\' && *p < 0x80) ++p;
  return p;
}

inline const unsigned char* findQuoteOrBackslash(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

inline const unsigned char* findPlainStop(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) ++p;
  return p;
}

inline const unsigned char* findWriterStop(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p != '"' && *p != '\\' && *p != '<' && *p != '>' && *p != '&' && *p >= 0x20 &&
         *p < 0x80)
    ++p;
  return p;
}

inline const unsigned char* findReaderSpecial(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    if (*p < 0x80) {
      if (*p == '"' || *p == '\\') break;
      ++p;
    } else {
      int n = utf8SequenceLength(p, end);
      if (n == 0) break;
      p += n;
    }
  }
  return p;
}

}  // namespace scalar

// Byte tables for the last few bytes of a search, one load a byte: the
// bytes that end the scanner's run ('"', '\\' and control bytes), the bytes
// of a plain string's text (ASCII from 0x20 up but '"' and '\\'), and the
// bytes the writer copies as they stand (printable ASCII but '"', '\\',
// '<', '>' and '&'; and DEL).
inline constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();
inline constexpr auto kPlainText = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();
inline constexpr auto kWriterCopies = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CLOUDFUNCTION_JSON_AVX2 1
#include <immintrin.h>

// Whether the processor has AVX2 and the system saves its registers: long
// runs are then searched 32 bytes at a step (scanner.cc asks the processor,
// once, at the first long run).
bool haveAvx2();

namespace avx2 {

// findStringStop's search over 32-byte blocks: the stop, or where fewer
// than 32 bytes remain.
[[gnu::target("avx2")]] inline const unsigned char* findStringStop(const unsigned char* p,
                                                                   const unsigned char* end,
                                                                   bool& nonAscii) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  __m256i passed = _mm256_setzero_si256();
  for (; end - p >= 32; p += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hit = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v));
    if (auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit))) {
      int at = __builtin_ctz(mask);
      uint32_t before = (uint32_t{1} << at) - 1;
      if ((_mm256_movemask_epi8(passed) |
           (static_cast<uint32_t>(_mm256_movemask_epi8(v)) & before)) != 0)
        nonAscii = true;
      return p + at;
    }
    passed = _mm256_or_si256(passed, v);
  }
  if (_mm256_movemask_epi8(passed) != 0) nonAscii = true;
  return p;
}

// findWriterStop's search over 32-byte blocks: the stop, or where fewer
// than 32 bytes remain.
[[gnu::target("avx2")]] inline const unsigned char* findWriterStop(const unsigned char* p,
                                                                   const unsigned char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i less = _mm256_set1_epi8('<');
  const __m256i greater = _mm256_set1_epi8('>');
  const __m256i amp = _mm256_set1_epi8('&');
  const __m256i control = _mm256_set1_epi8(0x1F);
  for (; end - p >= 32; p += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hit = _mm256_or_si256(
        _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
            _mm256_or_si256(_mm256_cmpeq_epi8(v, less), _mm256_cmpeq_epi8(v, greater))),
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, amp),
                                        _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v)),
                        v));
    if (auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit)))
      return p + __builtin_ctz(mask);
  }
  return p;
}

}  // namespace avx2
#endif

// The first byte at or after p that is '"', '\\' or below 0x20, or end.
// Sets nonAscii when a byte of 0x80 or above comes before it, so that the
// scanner learns whether a string is plain ASCII in the same walk. Kept
// inline: the scanner calls it after every escape.
[[gnu::always_inline]] inline const unsigned char* findStringStop(const unsigned char* p,
                                                                  const unsigned char* end,
                                                                  bool& nonAscii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  __m128i passed = _mm_setzero_si128();  // the bytes stepped over, or-ed together
  // Up to limit 16 bytes at a step; true at a stop.
  auto search = [&](const unsigned char* limit) {
    while (limit - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      if (int mask = _mm_movemask_epi8(hit)) {
        int at = __builtin_ctz(mask);
        int before = (1 << at) - 1;
        if ((_mm_movemask_epi8(passed) | (_mm_movemask_epi8(v) & before)) != 0) nonAscii = true;
        p += at;
        return true;
      }
      passed = _mm_or_si128(passed, v);
      p += 16;
    }
    return false;
  };
#if defined(CLOUDFUNCTION_JSON_AVX2)
  // A run still clean after 64 bytes is likely long: the rest goes 32
  // bytes at a step. Short runs, as between close escapes, never get there.
  if (end - p >= 128 && haveAvx2()) {
    if (search(p + 64)) return p;
    p = avx2::findStringStop(p, end, nonAscii);
  }
#endif
  if (search(end)) return p;
  if (_mm_movemask_epi8(passed) != 0) nonAscii = true;
#endif
  for (; end - p >= 8; p += 8) {
    uint64_t w = swar::load(p);
    if (uint64_t m = swar::equal(w, '"') | swar::equal(w, '\\') | swar::below(w, 0x20)) {
      int at = swar::first(m);
      if ((w & swar::kHigh & ((uint64_t{1} << (8 * at)) - 1)) != 0) nonAscii = true;
      return p + at;
    }
    if ((w & swar::kHigh) != 0) nonAscii = true;
  }
  unsigned char passedBytes = 0;
  for (; p < end && !kStringStop[*p]; ++p) passedBytes |= *p;
  if (passedBytes >= 0x80) nonAscii = true;
  return p;
}

// The first byte at or after p that is '"', '\\', below 0x20 or 0x80 and
// above, or end: where the text of a plain string (ASCII without escapes)
// must end, at its closing quote.
[[gnu::always_inline]] inline const unsigned char* findPlainStop(const unsigned char* p,
                                                                 const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes of 0x80 and above have their top bit set, which movemask takes
    // as it is.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, control), v), v));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  // The last few bytes (all of a short document's last strings), one load
  // a byte.
  while (p < end && kPlainText[*p]) ++p;
  return p;
}

// The first byte at or after p that is '"', '\\' or 0x80 and above, or end.
inline const unsigned char* findStringSpecial(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), v);
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; end - p >= 8; p += 8) {
    uint64_t w = swar::load(p);
    if (uint64_t m = swar::equal(w, '"') | swar::equal(w, '\\') | (w & swar::kHigh))
      return p + swar::first(m);
  }
  return scalar::findStringSpecial(p, end);
}

#if defined(__SSE2__)
// Of the 16 bytes at p, those that findWriterStop stops at, as a bit each.
[[gnu::always_inline]] inline int writerStops16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Bytes of 0x80 and above have their top bit set, which movemask takes as
  // it is; the comparisons add the ASCII stops.
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('>')))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                                _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v)),
                   v));
  return _mm_movemask_epi8(hit);
}
#endif

// The first byte at or after p that the writer does not copy as it stands
// without a look at what follows: '"', '\\', '<', '>', '&', below 0x20, or
// 0x80 and above; or end.
inline const unsigned char* findWriterStop(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  // Up to limit 16 bytes at a step; true at a stop.
  auto search = [&](const unsigned char* limit) {
    while (limit - p >= 16) {
      if (int mask = writerStops16(p)) {
        p += __builtin_ctz(mask);
        return true;
      }
      p += 16;
    }
    return false;
  };
#if defined(CLOUDFUNCTION_JSON_AVX2)
  // As findStringStop: 32 bytes at a step once a run is 64 bytes long.
  if (end - p >= 128 && haveAvx2()) {
    if (search(p + 64)) return p;
    p = avx2::findWriterStop(p, end);
  }
#endif
  if (search(end)) return p;
    // Fewer than 16 bytes are left (all of a short reply's text): a word's
    // seven tests cost as much as eight single loads.
#else
  for (; end - p >= 8; p += 8) {
    uint64_t w = swar::load(p);
    if (uint64_t m = swar::equal(w, '"') | swar::equal(w, '\\') | swar::equal(w, '<') |
                     swar::equal(w, '>') | swar::equal(w, '&') | swar::below(w, 0x20) |
                     (w & swar::kHigh))
      return p + swar::first(m);
  }
#endif
  while (p < end && kWriterCopies[*p]) ++p;
  return p;
}

// Whether findWriterStop finds no stop among the 16 bytes at p.
[[gnu::always_inline]] inline bool writerCopies16(const unsigned char* p) {
#if defined(__SSE2__)
  return writerStops16(p) == 0;
#else
  return findWriterStop(p, p + 16) == p + 16;
#endif
}

// The first byte at or after p that is '"' or '\\', or end.
inline const unsigned char* findQuoteOrBackslash(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; end - p >= 8; p += 8) {
    uint64_t w = swar::load(p);
    if (uint64_t m = swar::equal(w, '"') | swar::equal(w, '\\')) return p + swar::first(m);
  }
  return scalar::findQuoteOrBackslash(p, end);
}

// The first byte at or after p that is '"', '[', ']', '{' or '}', or end.
inline const unsigned char* findStructural(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i case20 = _mm_set1_epi8(0x20);  // '[' | 0x20 == '{', ']' | 0x20 == '}'
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i folded = _mm_or_si128(v, case20);
    __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && *p != '"' && (*p | 0x20) != '{' && (*p | 0x20) != '}') ++p;
  return p;
}

// Past the clean run at p, 8 bytes at a step: see swar::cleanPrefix. It may
// stop short of a stop (within the last 8 bytes, or after a character that
// reaches into the next word), always at a character boundary.
template <swar::Stops kStops>
inline const unsigned char* skipClean(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    int n = swar::cleanPrefix<kStops>(swar::load(p));
    if (n == 0) break;
    p += n;
  }
  return p;
}

// The first byte at or after p that is '"', '\\' or the first byte of a
// malformed UTF-8 sequence, or end: where the reader must stop copying.
inline const unsigned char* findReaderSpecial(const unsigned char* p, const unsigned char* end) {
  for (;;) {
    p = findStringSpecial(p, end);
    if (p == end || *p < 0x80) return p;
    const unsigned char* q = skipClean<swar::Stops::kReader>(p, end);
    if (q == p) {
      int n = utf8SequenceLength(p, end);
      if (n == 0) return p;
      q = p + n;
    }
    p = q;
  }
}

}  // namespace cloudfunction::json::detail
