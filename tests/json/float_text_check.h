// The float texts the JSON writer must give, from a reference of its own:
// the shortest digits that read back as the value at its own width, found
// by trying each digit count with printf's correctly rounded "%.*e" and the
// C library's correctly rounding reader (strtod, strtof), then laid out by
// the writer's rule (exponent form below 1e-6 and from 1e21 up). Shared by
// the float text test and the writer's fuzz target.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "cloudfunction/json/json.h"

namespace floattext {

template <class F>
using Bits = std::conditional_t<std::is_same_v<F, float>, uint32_t, uint64_t>;

template <class F>
Bits<F> bitsOf(F v) {
  Bits<F> b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

template <class F>
F fromBits(Bits<F> b) {
  F v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

template <class F>
bool sameBits(F a, F b) {
  return bitsOf(a) == bitsOf(b);
}

template <class F>
std::string hexBits(F v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llx", static_cast<int>(2 * sizeof(F)),
                static_cast<unsigned long long>(bitsOf(v)));
  return buf;
}

// The C library's reading at width F: nearest, ties to even, an infinity
// past the range.
template <class F>
F readC(const std::string& text) {
  if constexpr (std::is_same_v<F, float>)
    return std::strtof(text.c_str(), nullptr);
  else
    return std::strtod(text.c_str(), nullptr);
}

// digits[0].digits[1...] times 10^exponent.
struct Decimal {
  std::string digits;
  int exponent = 0;
  // As an integer times a power of ten, for the reader.
  std::string text() const {
    return digits + "e" + std::to_string(exponent - static_cast<int>(digits.size()) + 1);
  }
};

// The n-digit decimal nearest to a (> 0).
inline Decimal nearest(double a, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", n - 1, a);
  const char* e = std::strchr(buf, 'e');
  Decimal d;
  d.digits.push_back(buf[0]);
  if (buf[1] == '.') d.digits.append(buf + 2, static_cast<size_t>(e - (buf + 2)));
  d.exponent = std::atoi(e + 1);
  return d;
}

// The decimal one unit of the last digit away (by is 1 or -1).
inline Decimal neighbour(const Decimal& d, int by) {
  std::string digits = std::to_string(std::stoull(d.digits) + by);
  return {digits, d.exponent + static_cast<int>(digits.size()) - static_cast<int>(d.digits.size())};
}

// The fewest digits that read back as a (finite, > 0) at width F; of two
// such, the nearer.
template <class F>
Decimal shortestDigits(F a) {
  for (int n = 1;; ++n) {
    Decimal d = nearest(a, n);
    F back = readC<F>(d.text());
    if (back == a) return d;
    // The nearest n digits read back on one side of a; the n-digit
    // decimal next to them on the other side may still read back as a.
    Decimal other = neighbour(d, back < a ? 1 : -1);
    if (readC<F>(other.text()) == a) return other;
    if (n == std::numeric_limits<F>::max_digits10) std::abort();  // cannot happen
  }
}

// The text the writer's rule gives for a finite v.
template <class F>
std::string ruleText(F v) {
  std::string text = std::signbit(v) ? "-" : "";
  const F a = std::fabs(v);
  if (a == 0) return text + "0";
  Decimal d = shortestDigits(a);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  const auto count = static_cast<int>(d.digits.size());
  if (a < F(1e-6) || a >= F(1e21)) {
    text += d.digits.substr(0, 1);
    if (count > 1) text += "." + d.digits.substr(1);
    return text + (d.exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(d.exponent));
  }
  if (d.exponent < 0) return text + "0." + std::string(-d.exponent - 1, '0') + d.digits;
  std::string whole = d.digits;
  if (count <= d.exponent) whole.append(d.exponent + 1 - count, '0');
  text += whole.substr(0, d.exponent + 1);
  if (count > d.exponent + 1) text += "." + whole.substr(d.exponent + 1);
  return text;
}

// What is wrong with the writer's text for a finite v, into either output,
// and with reading it back; empty when nothing is.
template <class F>
std::string writerFault(F v) {
  namespace json = cloudfunction::json;
  const std::string tag = hexBits(v) + ": ";
  std::string text;
  if (cloudfunction::errors::Error e = json::Marshal(v, text)) return tag + e->Error();
  cloudfunction::record::Bytes bytes;
  if (json::Marshal(v, bytes) != nullptr || std::string(bytes.begin(), bytes.end()) != text)
    return tag + "written differently as payload bytes";
  if (std::string want = ruleText(v); text != want)
    return tag + "written " + text + ", the rule gives " + want;
  if (!sameBits(readC<F>(text), v)) return tag + text + " reads back as another value";
  F back{};
  if (json::Unmarshal(text, back) != nullptr || !sameBits(back, v))
    return tag + "the reader takes " + text + " for another value";
  return "";
}

}  // namespace floattext
