// Reading numbers and Base64 text, and the mismatch message.
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "cloudfunction/json/json.h"

namespace cloudfunction::json {

std::string UnmarshalTypeError::Error() const {
  if (!record_.empty() || !field_.empty())
    return "json: cannot unmarshal " + value_ + " into record field " + record_ + "." + field_ +
           " of type " + type_;
  return "json: cannot unmarshal " + value_ + " into value of type " + type_;
}

namespace detail {
namespace {

// Whether a number literal's magnitude is below 1: a range error for such a
// literal is an underflow, which reads as zero.
bool belowOne(std::string_view s) {
  size_t i = s[0] == '-' ? 1 : 0;
  int64_t intDigits = 0;  // integer digits after leading zeros
  int64_t fracZeros = 0;  // zeros after the point before the first other digit
  bool nonzero = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (s[i] != '0' || intDigits > 0) ++intDigits;
    ++i;
  }
  if (intDigits > 0) nonzero = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (!nonzero) {
        if (s[i] == '0')
          ++fracZeros;
        else
          nonzero = true;
      }
      ++i;
    }
  }
  if (!nonzero) return true;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = s[i] == '-';
    if (s[i] == '-' || s[i] == '+') ++i;
    for (; i < s.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1 << 30);
    if (negative) exponent = -exponent;
  }
  // The value lies in [10^(e-1), 10^e) with e the decimal exponent below.
  int64_t e = (intDigits > 0 ? intDigits : -fracZeros) + exponent;
  return e <= 0;
}

template <class F>
bool parse(std::string_view literal, F& out) {
  F v;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec == std::errc()) {
    out = v;
    return true;
  }
  if (ec == std::errc::result_out_of_range && belowOne(literal)) {
    out = literal[0] == '-' ? -F(0) : F(0);
    return true;
  }
  return false;
}

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

errors::Error corrupt(size_t at) {
  return errors::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

bool parseFloat(std::string_view literal, double& out) { return parse(literal, out); }
bool parseFloat(std::string_view literal, float& out) { return parse(literal, out); }

errors::Error decodeBase64(std::string_view text, record::Bytes& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = base64Value(c);
    if (v < 0) return corrupt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) {
    if (i < text.size()) return corrupt(i);  // padding where none belongs
    return nullptr;
  }
  if (have == 1) return corrupt(i < text.size() ? i : text.size());
  // Two or three sextets: one or two bytes, then as many '=' as are missing.
  size_t padAt = i;
  int pads = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' || pads == 4 - have) return corrupt(i);
    ++pads;
  }
  if (pads != 4 - have) return corrupt(pads == 0 ? padAt : text.size());
  if (have == 2) {
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else {
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return nullptr;
}

}  // namespace detail
}  // namespace cloudfunction::json
