// Float texts to the byte, against the reference in float_text_check.h: the
// writer at the boundaries of both widths and over a seeded sweep of every
// exponent, and the reader on the same sweep (halfway cases, long literals,
// large exponents) against the C library's correctly rounding reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudfunction/json/json.h"
#include "float_text_check.h"

namespace json = cloudfunction::json;
using floattext::fromBits;
using floattext::sameBits;

namespace {

// Faults of a check over many values: the count and the first few.
class Faults {
 public:
  void add(std::string fault) {
    if (fault.empty()) return;
    if (++count_ <= 10) shown_ += "\n  " + fault;
  }
  bool empty() const { return count_ == 0; }
  std::string report() const { return std::to_string(count_) + " faults:" + shown_; }

 private:
  int count_ = 0;
  std::string shown_;
};

template <class F>
std::vector<F> withNeighbours(std::initializer_list<F> values) {
  std::vector<F> out;
  for (F v : values)
    for (F w : {v, std::nextafter(v, F(0)), std::nextafter(v, std::numeric_limits<F>::infinity())})
      if (std::isfinite(w)) out.push_back(w);
  return out;
}

// The edges of each width: where integers stop being exact, where the form
// changes, and the ends of the normal and subnormal ranges.
template <class F>
std::vector<F> boundaries() {
  using L = std::numeric_limits<F>;
  const F exactIntegers = std::ldexp(F(1), L::digits);  // 2^24, 2^53
  std::vector<F> values = withNeighbours<F>({
      exactIntegers, F(1e21), F(1e-6), F(1e-7), F(1e20), F(1), L::max(),
      L::min(),                        // smallest normal
      std::nextafter(L::min(), F(0)),  // largest subnormal
      L::denorm_min(),                 // smallest subnormal
      std::ldexp(F(1), 63),            // past every int64
      std::ldexp(F(1), 64),            // past every uint64
  });
  values.push_back(F(0));
  const size_t count = values.size();
  for (size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  return values;
}

TEST(FloatText, BoundariesAreWrittenByTheRule) {
  Faults faults;
  for (double v : boundaries<double>()) faults.add(floattext::writerFault(v));
  for (float v : boundaries<float>()) faults.add(floattext::writerFault(v));
  EXPECT_TRUE(faults.empty()) << faults.report();
}

// Large magnitudes keep their shortest digits, padded with zeros: never the
// integer's own trailing digits, which the value does not hold.
TEST(FloatText, LargeIntegersKeepOnlyTheirShortestDigits) {
  const std::pair<uint64_t, std::string> doubles[] = {
      {0xc3bb5b690dbb52b0, "-1971284769602973700"},  {0xc3a048254467cab8, "-586614339329678300"},
      {0x4340000000000001, "9007199254740994"},       // 2^53 + 2
      {0x43e0000000000000, "9223372036854776000"},    // 2^63
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},  // below 1e21
  };
  for (const auto& [bits, want] : doubles) {
    std::string text;
    ASSERT_EQ(json::Marshal(fromBits<double>(bits), text), nullptr);
    EXPECT_EQ(text, want);
  }
  const std::pair<uint32_t, std::string> floats[] = {
      {0xd2ab4441, "-367792260000"},
      {0x4e3d724c, "794596100"},
      {0x4b800001, "16777218"},             // 2^24 + 2
      {0x5f000000, "9223372000000000000"},  // 2^63
  };
  for (const auto& [bits, want] : floats) {
    std::string text;
    ASSERT_EQ(json::Marshal(fromBits<float>(bits), text), nullptr);
    EXPECT_EQ(text, want);
  }
}

// Every exponent of the width, each with random mantissas and signs.
template <class F>
std::vector<F> everyExponent(std::mt19937_64& rng, int perExponent) {
  using B = floattext::Bits<F>;
  constexpr int kMantissaBits = std::numeric_limits<F>::digits - 1;
  constexpr int kFiniteExponents = (1 << (8 * sizeof(F) - 1 - kMantissaBits)) - 1;
  const B mantissaMask = (B{1} << kMantissaBits) - 1;
  std::vector<F> values;
  for (B exponent = 0; exponent < kFiniteExponents; ++exponent)
    for (int i = 0; i < perExponent; ++i) {
      B sign = static_cast<B>(rng() & 1) << (8 * sizeof(F) - 1);
      values.push_back(
          fromBits<F>(sign | exponent << kMantissaBits | (static_cast<B>(rng()) & mantissaMask)));
    }
  return values;
}

// Decimals of a few digits at random scales: their shortest digits are
// short, so the layout pads and places the point in every way.
template <class F>
std::vector<F> shortDecimals(std::mt19937_64& rng, int count) {
  using L = std::numeric_limits<F>;
  std::uniform_int_distribution<int> digits(1, L::digits10);
  std::uniform_int_distribution<int> scale(L::min_exponent10 - L::digits10, L::max_exponent10);
  std::vector<F> values;
  while (static_cast<int>(values.size()) < count) {
    std::string text = std::to_string(rng() % 9 + 1);
    for (int n = digits(rng); n > 1; --n) text.push_back(static_cast<char>('0' + rng() % 10));
    F v = floattext::readC<F>(text + "e" + std::to_string(scale(rng)));
    if (std::isfinite(v) && v != 0) values.push_back(rng() & 1 ? v : -v);
  }
  return values;
}

template <class F>
void expectSweepWrittenByTheRule(int perExponent, int decimals) {
  std::mt19937_64 rng(25);
  Faults faults;
  for (F v : everyExponent<F>(rng, perExponent)) faults.add(floattext::writerFault(v));
  for (F v : shortDecimals<F>(rng, decimals)) faults.add(floattext::writerFault(v));
  EXPECT_TRUE(faults.empty()) << faults.report();
}

TEST(FloatText, SweepIsWrittenByTheRule) {
  expectSweepWrittenByTheRule<double>(16, 20000);
  expectSweepWrittenByTheRule<float>(128, 20000);
}

// Reading a literal at width F as the JSON reader does; nullopt when it
// refuses it (past the range).
template <class F>
std::optional<F> readJson(const std::string& literal) {
  F v{};
  if (json::Unmarshal(literal, v) != nullptr) return std::nullopt;
  return v;
}

// The exact decimal of a long double (printf prints every digit asked for,
// correctly rounded: 1100 significant digits hold the exact value of any
// point halfway between two doubles).
std::string exactDecimal(long double x) {
  std::vector<char> buf(1200);
  std::snprintf(buf.data(), buf.size(), "%.1099Le", x);
  return buf.data();
}

// Halfway between two neighbours of width F reads as the one with the even
// mantissa, a hair below or above as the nearer; past the largest value it
// is refused.
template <class F>
void expectHalfwayRoundsToEven(std::string_view width, std::vector<F> lows) {
  static_assert(std::numeric_limits<long double>::digits >= 64, "midpoints need 64-bit mantissas");
  using L = std::numeric_limits<F>;
  Faults faults;
  for (F low : lows) {
    const F a = std::fabs(low);
    const F high = std::nextafter(a, L::infinity());
    const bool toMax = a == L::max();
    const long double gap = toMax ? a - std::nextafter(a, F(0)) : high - a;
    const long double half = static_cast<long double>(a) + gap / 2;
    const F even = (floattext::bitsOf(a) & 1) == 0 ? a : high;
    const std::string sign = std::signbit(low) ? "-" : "";
    const struct {
      long double at;
      F want;
    } cases[] = {
        {half, even},
        {std::nextafter(half, 0.0L), a},
        {std::nextafter(half, std::numeric_limits<long double>::infinity()), high},
    };
    for (const auto& c : cases) {
      const std::string literal = sign + exactDecimal(c.at);
      const std::optional<F> got = readJson<F>(literal);
      const F want = std::signbit(low) ? -c.want : c.want;
      const bool ok = std::isinf(want) ? !got.has_value() : got && sameBits(*got, want);
      if (!ok)
        faults.add(std::string(width) + " " + literal.substr(0, 40) + "...: read as " +
                   (got ? floattext::hexBits(*got) : "refused") + ", want " +
                   floattext::hexBits(want));
      // The C library agrees (a check of the check).
      if (!sameBits(floattext::readC<F>(literal), want)) faults.add("C library: " + literal);
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.report();
}

template <class F>
std::vector<F> halfwayLows(int perExponent) {
  using L = std::numeric_limits<F>;
  std::mt19937_64 rng(25);
  std::vector<F> lows = everyExponent<F>(rng, perExponent);
  // 0 to the smallest subnormal (0 is even), subnormal to normal, around
  // 1, the largest to infinity (refused: the largest is odd).
  for (F v : {F(0), L::denorm_min(), std::nextafter(L::min(), F(0)), std::nextafter(F(1), F(0)),
              F(1), L::max()}) {
    lows.push_back(v);
    lows.push_back(-v);
  }
  return lows;
}

TEST(FloatText, ReaderRoundsHalfwayToEven) {
  expectHalfwayRoundsToEven<double>("float64", halfwayLows<double>(2));
  expectHalfwayRoundsToEven<float>("float32", halfwayLows<float>(8));
}

// Random literals of up to 800 digits with the point anywhere and
// exponents far past either end of the range, and a few extreme ones: the
// reader gives what the C library gives, and refuses what it reads as an
// infinity.
template <class F>
void expectReaderMatchesTheCLibrary(std::string_view width) {
  std::mt19937_64 rng(25);
  std::vector<std::string> literals = {
      "1e400",
      "-1e400",
      "1e-400",
      "-1e-400",
      "0e99999",
      "1e-99999",
      "1e99999",
      "0.0000000000000000000000000000000000000000000000000000000000000000000001e70",
      "1" + std::string(400, '0') + "e-400",
      "0." + std::string(399, '0') + "1e400",
      "1e00000000000000000000000000000000000000021",
      "123456789012345678901234567890e-30",
  };
  std::uniform_int_distribution<int> digits(1, 800);
  std::uniform_int_distribution<int> exponent(-420, 420);
  for (int i = 0; i < 4000; ++i) {
    std::string mantissa;
    const int n = digits(rng);
    for (int k = 0; k < n; ++k) mantissa.push_back(static_cast<char>('0' + rng() % 10));
    mantissa[0] = static_cast<char>('1' + rng() % 9);
    // Half of them with a run of 0s or 9s after a few digits, so that a
    // late digit decides the rounding.
    if (rng() % 2 != 0)
      for (int k = 3 + static_cast<int>(rng() % 15); k < n - 1; ++k)
        mantissa[k] = i % 4 ? '0' : '9';
    const size_t point = 1 + rng() % mantissa.size();
    std::string literal = (rng() & 1 ? "-" : "") + mantissa.substr(0, point);
    if (point < mantissa.size()) literal += "." + mantissa.substr(point);
    // Scaled so that the value lands anywhere from below the subnormals to
    // past the largest.
    literal += "e" + std::to_string(exponent(rng) - static_cast<int>(point));
    literals.push_back(literal);
  }
  Faults faults;
  for (const std::string& literal : literals) {
    const F want = floattext::readC<F>(literal);
    const std::optional<F> got = readJson<F>(literal);
    const bool ok = std::isinf(want) ? !got.has_value() : got && sameBits(*got, want);
    if (!ok)
      faults.add(std::string(width) + " " + literal.substr(0, 60) + ": read as " +
                 (got ? floattext::hexBits(*got) : "refused") + ", C library " +
                 floattext::hexBits(want));
  }
  EXPECT_TRUE(faults.empty()) << faults.report();
}

TEST(FloatText, ReaderMatchesTheCLibraryOnLongLiterals) {
  expectReaderMatchesTheCLibrary<double>("float64");
  expectReaderMatchesTheCLibrary<float>("float32");
}

}  // namespace
