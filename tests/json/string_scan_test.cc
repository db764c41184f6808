// The word-at-a-time string paths against their byte-at-a-time twins: the
// searches, the writer's escaping and the reader's copying must give the
// same answer for every input, wherever a byte falls within a word.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cloudfunction/json/json.h"
#include "cloudfunction/json/long_strings.h"
#include "cloudfunction/json/text_scan.h"

namespace json = cloudfunction::json;
namespace detail = cloudfunction::json::detail;
namespace swar = cloudfunction::json::detail::swar;

namespace {

// A copy of s in a heap block of exactly its size, so that the address
// sanitizer catches a load past its end.
class Exact {
 public:
  explicit Exact(std::string_view s) : size_(s.size()), bytes_(new unsigned char[s.size()]) {
    for (size_t i = 0; i < s.size(); ++i) bytes_[i] = static_cast<unsigned char>(s[i]);
  }
  const unsigned char* begin() const { return bytes_.get(); }
  const unsigned char* end() const { return bytes_.get() + size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(begin()), size_}; }

 private:
  size_t size_;
  std::unique_ptr<unsigned char[]> bytes_;
};

std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
    out += ' ';
  }
  return out;
}

// The clean prefix of a word as the byte-at-a-time checks see it.
template <swar::Stops kStops>
int cleanPrefixScalar(const unsigned char* b) {
  const unsigned char* end = b + 8;
  int i = 0;
  while (i < 8) {
    unsigned char c = b[i];
    if (c < 0x80) {
      bool stop = c == '"' || c == '\\';
      if (kStops == swar::Stops::kWriter)
        stop = stop || c < 0x20 || c == '<' || c == '>' || c == '&';
      if (stop) break;
      ++i;
      continue;
    }
    int n = detail::utf8SequenceLength(b + i, end);
    if (n == 0) break;
    if (kStops == swar::Stops::kWriter && n == 3 && c == 0xE2 && b[i + 1] == 0x80 &&
        (b[i + 2] == 0xA8 || b[i + 2] == 0xA9))
      break;
    i += n;
  }
  return i;
}

// Each bad byte as U+FFFD, as the reader copies raw string text.
std::string sanitized(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  std::string out;
  while (p < end) {
    int n = *p < 0x80 ? 1 : detail::utf8SequenceLength(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

// Every fast path against its twin for one input.
void checkAll(std::string_view s) {
  SCOPED_TRACE(hex(s));
  Exact x(s);
  const unsigned char* b = x.begin();
  const unsigned char* e = x.end();
  for (const unsigned char* p = b; p <= e; ++p) {
    bool fastNonAscii = false, slowNonAscii = false;
    ASSERT_EQ(detail::findStringStop(p, e, fastNonAscii) - b,
              detail::scalar::findStringStop(p, e, slowNonAscii) - b);
    ASSERT_EQ(fastNonAscii, slowNonAscii);
    ASSERT_EQ(detail::findStringSpecial(p, e) - b, detail::scalar::findStringSpecial(p, e) - b);
    ASSERT_EQ(detail::findQuoteOrBackslash(p, e) - b,
              detail::scalar::findQuoteOrBackslash(p, e) - b);
    ASSERT_EQ(detail::findWriterStop(p, e) - b, detail::scalar::findWriterStop(p, e) - b);
    ASSERT_EQ(detail::findReaderSpecial(p, e) - b, detail::scalar::findReaderSpecial(p, e) - b);
    ASSERT_EQ(detail::findPlainStop(p, e) - b, detail::scalar::findPlainStop(p, e) - b);
  }
  // Appended after existing text, which both must leave alone.
  std::string fast = "x", slow = "x";
  detail::appendString(fast, x.view());
  detail::appendStringScalar(slow, x.view());
  ASSERT_EQ(fast, slow);

  // The written text reads back as the input with bad bytes replaced.
  std::string back;
  ASSERT_EQ(json::Unmarshal(std::string_view(fast).substr(1), back), nullptr);
  ASSERT_EQ(back, sanitized(s));

  // Raw text (no quote, backslash or control byte) reads back the same way,
  // as a value and as an object key.
  std::string raw;
  for (unsigned char c : s)
    if (c >= 0x20 && c != '"' && c != '\\') raw += static_cast<char>(c);
  std::string doc = "\"" + raw + "\"";
  Exact docBytes(doc);
  back = "junk";
  ASSERT_EQ(json::Unmarshal(docBytes.view(), back), nullptr);
  ASSERT_EQ(back, sanitized(raw));
  std::map<std::string, int> keyed;
  std::string object = "{" + doc + ":1}";
  ASSERT_EQ(json::Unmarshal(object, keyed), nullptr);
  ASSERT_EQ(keyed.size(), 1u);
  ASSERT_EQ(keyed.begin()->first, sanitized(raw));

  // Both again after a plain run long enough for the scanner to note the
  // string, so that the decoder's long-string path reads them: the input
  // lands at the same offsets within its 16-byte blocks as above.
  const std::string pad(detail::kLongString, 'p');
  for (const std::string& text : {std::string(fast, 2, fast.size() - 3), raw}) {
    std::string longDoc = "\"" + pad + text + "\"";
    std::string want = pad + (text == raw ? sanitized(raw) : sanitized(s));
    back = "junk";
    ASSERT_EQ(json::Unmarshal(Exact(longDoc).view(), back), nullptr);
    ASSERT_EQ(back, want);
    keyed.clear();
    ASSERT_EQ(json::Unmarshal("{" + longDoc + ":1}", keyed), nullptr);
    ASSERT_EQ(keyed.begin()->first, want);
  }
}

// Characters and pieces whose handling differs: stops of either side,
// every length of well-formed sequence at its range limits, and the
// malformed ones.
const std::vector<std::string> kPieces = {
    "a",
    "~",
    "\x7F",
    " ",
    "\"",
    "\\",
    "<",
    ">",
    "&",
    "/",
    "\n",
    "\t",
    "\r",
    std::string(1, '\0'),
    "\x01",
    "\x1F",
    "\xC2\x80",
    "\xDF\xBF",
    "\xC3\xA9",  // two bytes
    "\xE0\xA0\x80",
    "\xEF\xBF\xBF",
    "\xED\x9F\xBF",
    "\xEE\x80\x80",  // three bytes
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xA7",
    "\xE2\x80\xAA",  // U+2028, U+2029 and
    "\xE2\x81\xA8",  // their neighbours
    "\xF0\x90\x80\x80",
    "\xF4\x8F\xBF\xBF",
    "\xF3\xBF\xBF\xBF",  // four bytes
    "\x80",
    "\xBF",
    "\xC0\x80",
    "\xC1\xBF",
    "\xC2",
    "\xE0\x80\x80",  // malformed:
    "\xE0\x9F\xBF",
    "\xED\xA0\x80",
    "\xED\xBF\xBF",
    "\xE1\x80",
    "\xE1",  // stray, overlong,
    "\xF0\x80\x80\x80",
    "\xF0\x8F\xBF\xBF",
    "\xF4\x90\x80\x80",
    "\xF5\x80\x80\x80",  // surrogate,
    "\xF8\x88\x80\x80\x80",
    "\xFF",
    "\xFE",
    "\xF1\x80\x80",
    "\xF1\x80",  // too high,
    "\xC2\xC2\x80",
    "\xE1\x80\xE1\x80\x80",  // cut short
};

TEST(StringScanTest, CleanPrefixMatchesTheByteChecksOnRandomWords) {
  // Bytes drawn mostly from the ones that matter: ASCII stops, continuation
  // bytes and every kind of lead, so that most words hold UTF-8 structure.
  std::mt19937_64 rng(16);
  const unsigned char special[] = {'"',  '\\', '<',  '>',  '&',  0x00, 0x1F, 0x20, 0x7F, 0x80, 0x8F,
                                   0x90, 0x9F, 0xA0, 0xA8, 0xA9, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                   0xE1, 0xE2, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xF8, 0xFF, 'a'};
  for (int round = 0; round < 400000; ++round) {
    unsigned char b[8];
    for (auto& c : b) {
      uint64_t r = rng();
      c = r % 3 == 0 ? static_cast<unsigned char>(r >> 8) : special[(r >> 8) % sizeof special];
    }
    uint64_t w = swar::load(b);
    int reader = swar::cleanPrefix<swar::Stops::kReader>(w);
    int writer = swar::cleanPrefix<swar::Stops::kWriter>(w);
    if (reader != cleanPrefixScalar<swar::Stops::kReader>(b) ||
        writer != cleanPrefixScalar<swar::Stops::kWriter>(b)) {
      FAIL() << hex(std::string_view(reinterpret_cast<const char*>(b), 8)) << ": reader " << reader
             << " (bytes say " << cleanPrefixScalar<swar::Stops::kReader>(b) << "), writer "
             << writer << " (bytes say " << cleanPrefixScalar<swar::Stops::kWriter>(b) << ")";
    }
  }
}

TEST(StringScanTest, CleanPrefixMatchesTheByteChecksForEveryByteAtEveryPosition) {
  // Every byte value, then every pair, at each position of a word of plain
  // letters and of a word of two-byte characters.
  for (const char* fill : {"abcdefgh", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}) {
    for (int at = 0; at < 8; ++at) {
      for (int c = 0; c < 256; ++c) {
        for (int d = -1; d < 256; ++d) {
          unsigned char b[8];
          for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(fill[i]);
          b[at] = static_cast<unsigned char>(c);
          if (d >= 0) {
            if (at == 7) break;
            b[at + 1] = static_cast<unsigned char>(d);
          }
          uint64_t w = swar::load(b);
          ASSERT_EQ(swar::cleanPrefix<swar::Stops::kReader>(w),
                    cleanPrefixScalar<swar::Stops::kReader>(b))
              << hex(std::string_view(reinterpret_cast<const char*>(b), 8));
          ASSERT_EQ(swar::cleanPrefix<swar::Stops::kWriter>(w),
                    cleanPrefixScalar<swar::Stops::kWriter>(b))
              << hex(std::string_view(reinterpret_cast<const char*>(b), 8));
        }
      }
    }
  }
}

TEST(StringScanTest, EveryByteAtEveryOffsetAroundRunBoundaries) {
  // One byte of each value at offsets 0..23 of plain runs of several
  // lengths, and of runs of three-byte characters.
  for (const std::string& fill : {std::string("x"), std::string("\xE6\x97\xA5")}) {
    for (int c = 0; c < 256; ++c) {
      for (size_t len : {1, 7, 8, 9, 16, 24}) {
        std::string base;
        while (base.size() < len) base += fill;
        for (size_t at = 0; at <= base.size() && at < 24; ++at) {
          std::string s = base;
          s.insert(at, 1, static_cast<char>(c));
          checkAll(s);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// Each byte that ends a run for some search, and the bytes beside each.
constexpr unsigned char kStopsAndNeighbours[] = {
    0x00, 0x01, 0x1F, 0x20, '!',  '"',  '#',  '%',  '&',  '\'', ';',  '<',  '=',  '>',  '?',  '[',
    '\\', ']',  0x7E, 0x7F, 0x80, 0xA8, 0xBF, 0xC0, 0xC2, 0xDF, 0xE2, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};

TEST(StringScanTest, EveryStopAtEveryOffsetOfLongRuns) {
  // Runs long enough for the 32-byte searches (which take over after 64
  // clean bytes), with two to three 32-byte blocks after those 64, and each
  // stop or neighbour of one at every position: the
  // searches from the start and from one byte in, the nonASCII note, and
  // the writer, against their twins. The fills put ASCII and three-byte
  // characters across block edges.
  for (const std::string& fill : {std::string("x"), std::string("ab\xE6\x97\xA5")}) {
    for (size_t len = 128; len <= 160; ++len) {
      std::string base;
      while (base.size() < len) base += fill;
      base.resize(len, 'y');
      for (unsigned char c : kStopsAndNeighbours) {
        for (size_t at = 0; at <= len; ++at) {
          std::string s = base;
          if (at < len) s[at] = static_cast<char>(c);
          Exact x(s);
          const unsigned char* b = x.begin();
          const unsigned char* e = x.end();
          for (const unsigned char* p : {b, b + 1}) {
            bool fastNonAscii = false, slowNonAscii = false;
            ASSERT_EQ(detail::findStringStop(p, e, fastNonAscii) - b,
                      detail::scalar::findStringStop(p, e, slowNonAscii) - b)
                << hex(s);
            ASSERT_EQ(fastNonAscii, slowNonAscii) << hex(s);
            ASSERT_EQ(detail::findWriterStop(p, e) - b, detail::scalar::findWriterStop(p, e) - b)
                << hex(s);
            ASSERT_EQ(detail::findReaderSpecial(p, e) - b,
                      detail::scalar::findReaderSpecial(p, e) - b)
                << hex(s);
          }
          std::string fast, slow;
          detail::appendString(fast, x.view());
          detail::appendStringScalar(slow, x.view());
          ASSERT_EQ(fast, slow) << hex(s);
          if (at == len) break;  // the run without a stop, once
        }
      }
    }
  }
}

TEST(StringScanTest, PiecesCutAtWordEdges) {
  // Each piece after 0..17 plain bytes and before 0..9 more, so that it
  // starts, ends or is cut at every position of a word and near the end
  // of the text.
  for (const std::string& piece : kPieces) {
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after = 0; after < 10; ++after) {
        checkAll(std::string(before, 'a') + piece + std::string(after, 'b'));
        checkAll(std::string(before / 2, 'a') + "\xC3\xA9" + std::string(before - before / 2, 'z') +
                 piece + "\xE6\x97\xA5" + std::string(after, 'b'));
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(StringScanTest, RandomMixesOfPieces) {
  std::mt19937 rng(2028);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    size_t count = rng() % 24;
    for (size_t i = 0; i < count; ++i) {
      // Mostly plain letters, so that runs of every length occur.
      if (rng() % 2 == 0)
        s += std::string(rng() % 12, static_cast<char>('a' + rng() % 26));
      else
        s += kPieces[rng() % kPieces.size()];
    }
    checkAll(s);
    if (HasFatalFailure()) return;
  }
}

TEST(StringScanTest, LongTextsAreWrittenAsByTheScalarWriter) {
  // A long text is sized for its written form at its first escape: every
  // piece first, last, and repeated, after texts already in the output.
  const std::string plain(5000, 'w');
  for (const std::string& piece : kPieces) {
    for (const std::string& s : {piece + plain, plain + piece, plain + piece + plain + piece, [&] {
                                   std::string many;
                                   while (many.size() < 5000) many += piece;
                                   return many;
                                 }()}) {
      std::string fast = "[1,", slow = "[1,";
      detail::appendString(fast, s);
      detail::appendStringScalar(slow, s);
      ASSERT_EQ(fast, slow) << hex(piece);
      cloudfunction::record::Bytes bytes;
      ASSERT_EQ(json::Marshal(s, bytes), nullptr);
      ASSERT_EQ(std::string(bytes.begin(), bytes.end()), slow.substr(3)) << hex(piece);
    }
  }
}

TEST(StringScanTest, ALongReplyIsSizedOnce) {
  // A reply that is one long text with a short field after it, escapes at
  // both ends: no capacity left over from growing by doubling.
  struct Reply {
    std::string Text;
    int Code = 7;
    static constexpr auto Fields() {
      return cloudfunction::record::fields(cloudfunction::record::field("text", &Reply::Text),
                                           cloudfunction::record::field("code", &Reply::Code));
    }
  };
  for (const std::string& text : {std::string(1 << 20, 'a'), "<" + std::string(1 << 20, 'a') + ">",
                                  std::string(1 << 18, '<')}) {
    cloudfunction::record::Bytes out;
    ASSERT_EQ(json::Marshal(Reply{text}, out), nullptr);
    EXPECT_LE(out.capacity(), out.size() + 256) << out.size();
    EXPECT_EQ(std::string(out.end() - 11, out.end()), "\",\"code\":7}");
  }
}

TEST(StringScanTest, WriterEscapesAsBefore) {
  // A few whole texts written out, so that both paths are held to the
  // exact text and not only to each other.
  auto written = [](std::string_view s) {
    std::string out;
    detail::appendString(out, s);
    return out;
  };
  EXPECT_EQ(written("plain text of more than eight bytes"),
            "\"plain text of more than eight bytes\"");
  EXPECT_EQ(written("0123456<89abcdef&hi>\"\\/"),
            "\"0123456\\u003c89abcdef\\u0026hi\\u003e\\\"\\\\/\"");
  EXPECT_EQ(written("1234567\xE2\x80\xA8 and \xE2\x80\xA9."), "\"1234567\\u2028 and \\u2029.\"");
  EXPECT_EQ(written("abcdefg\xE2\x80 cut\xF0\x9F\x98"),
            "\"abcdefg\\ufffd\\ufffd cut\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(written("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\x7F\x01\n"),
            "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\x7F\\u0001\\n\"");
}

// Past the strings the scanner notes in place the decoder walks a string
// itself: what it reads there must be what it copies from a note, as a
// value, as a map key, and as a key matched against a record, after
// strings it skipped.
TEST(StringScanTest, StringsPastTheNotedOnesReadAsNotedOnes) {
  struct Named {
    std::string Text;
    static constexpr auto Fields() {
      return cloudfunction::record::fields(cloudfunction::record::field("text", &Named::Text));
    }
  };
  std::vector<std::string> texts = {
      R"(\"\\\/\b\f\n\r\t)",
      R"(\u00e9\u20AC)",
      R"(\ud83d\ude00)",
      R"(\ud83d)",
      R"(\ude00x)",
      R"(\ud83d\u0041)",
      R"(\ud800\ud83d\ude00)",
      "",
      "plain",
  };
  for (const std::string& piece : kPieces) {
    std::string written;
    detail::appendString(written, "ab" + piece + "cdefghijklmnopqrs");
    texts.push_back(written.substr(1, written.size() - 2));
    std::string raw;  // what can stand unescaped, malformed UTF-8 included
    for (unsigned char c : piece)
      if (c >= 0x20 && c != '"' && c != '\\') raw += static_cast<char>(c);
    texts.push_back(raw);
  }
  // Strings enough to fill the notes, some escaped, before the one read.
  std::string values, members;
  for (size_t i = 0; i < detail::kNotedInPlace; ++i) values += R"("a\n",)";
  for (size_t i = 0; i < detail::kNotedInPlace / 2; ++i)
    members += R"("k)" + std::to_string(i) + R"(":"v\u00e9",)";
  for (const std::string& text : texts) {
    const std::string doc = "\"" + text + "\"";
    SCOPED_TRACE(hex(doc));
    std::string noted;
    ASSERT_EQ(json::Unmarshal(doc, noted), nullptr);
    std::vector<std::string> list;
    ASSERT_EQ(json::Unmarshal("[" + values + doc + "]", list), nullptr);
    EXPECT_EQ(list.back(), noted);
    std::map<std::string, std::string> keyed;
    ASSERT_EQ(json::Unmarshal("{" + members + doc + ":\"\"}", keyed), nullptr);
    EXPECT_EQ(keyed.count(noted), 1u);
    Named named;
    ASSERT_EQ(
        json::Unmarshal("{" + members + R"("other":)" + doc + R"(,"text":)" + doc + "}", named),
        nullptr);
    EXPECT_EQ(named.Text, noted);
  }
}

}  // namespace
