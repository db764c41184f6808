// The lowest layer of the wire encoding: the two integer forms, the cursor
// over one message's bytes, and the failure texts shared by WireEncoder and
// WireDecoder.
//
// Unsigned integers up to 127 are one byte; larger ones are a byte holding
// the negated count of value bytes followed by the value big-endian. Signed
// integers travel as unsigned ones with the sign in the low bit. Floats
// travel as their IEEE-754 bits with the byte order reversed, so that the
// common short exponents give short forms.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cloudfunction/errors/error.h"

namespace cloudfunction::wire {

// Begins every failure text of the wire layer except the stream-level ones
// ("EOF", "unexpected EOF", "invalid message length", "extra data in
// buffer", out-of-range values and the stream's own failures).
inline constexpr std::string_view WireErrorPrefix = "wire: ";

// The largest body a message may have is one byte less than this.
inline constexpr uint64_t kMaxMessageBody = uint64_t{1} << 33;

// The end of the stream where a message would begin, or the end of a
// message's bytes inside a value. Always the same object.
const errors::Error& ErrEOF();
// The end of the stream inside a length or a message. Always the same object.
const errors::Error& ErrUnexpectedEOF();

// A plain error whose text is WireErrorPrefix followed by `text`.
errors::Error Fail(std::string_view text);

void AppendUint(std::string& out, uint64_t v);
void AppendInt(std::string& out, int64_t v);
inline uint64_t IntToUint(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  return v < 0 ? (~u << 1) | 1 : u << 1;
}
inline int64_t UintToInt(uint64_t u) {
  return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}
// The number of bytes of v's form, and the form written at `at`, which has
// that many bytes of room; returns the byte after it.
inline std::size_t UintSize(uint64_t v) {
  return v <= 0x7F ? 1 : 1 + static_cast<std::size_t>(64 - __builtin_clzll(v) + 7) / 8;
}
inline char* PutUint(char* at, uint64_t v) {
  if (v <= 0x7F) {
    *at++ = static_cast<char>(v);
    return at;
  }
  const int bytes = (64 - __builtin_clzll(v) + 7) / 8;
  *at++ = static_cast<char>(256 - bytes);
  for (int i = bytes - 1; i >= 0; --i) *at++ = static_cast<char>(v >> (8 * i));
  return at;
}
inline uint64_t FloatToUint(double d) { return __builtin_bswap64(std::bit_cast<uint64_t>(d)); }
inline double UintToFloat(uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

// The bytes of one message not yet decoded.
struct Input {
  const uint8_t* at;
  const uint8_t* end;

  std::size_t left() const { return static_cast<std::size_t>(end - at); }
  bool empty() const { return at == end; }
};

// The longer forms, the end of the input and the failures.
errors::Error ReadUintSlow(Input& in, uint64_t& v);

// Most integers of a message (field steps, lengths, small values) take one
// byte: that form is read here, inline (always: the field walk reads every
// value through these), and the rest out of line. ReadUintFast reads the
// forms it can inline and is false, having read nothing, for the others.
[[gnu::always_inline]] inline bool ReadUintFast(Input& in, uint64_t& v) {
  if (in.at != in.end) [[likely]] {
    const uint8_t first = *in.at;
    if (first <= 0x7F) [[likely]] {
      ++in.at;
      v = first;
      return true;
    }
    // A longer form whose bytes are all there: with eight bytes after the
    // first in the input, loaded as one big-endian word and shifted down
    // to the form's count of them; nearer the end, byte by byte.
    const std::size_t count = 256 - first;
    if (count <= 8 && count < in.left()) {
      uint64_t x = 0;
      if (in.left() > 8) {
        std::memcpy(&x, in.at + 1, sizeof x);
        if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
        x >>= 64 - 8 * count;
      } else {
        for (const uint8_t* b = in.at + 1; b <= in.at + count; ++b) x = (x << 8) | *b;
      }
      in.at += 1 + count;
      v = x;
      return true;
    }
  }
  return false;
}

[[gnu::always_inline]] inline errors::Error ReadUint(Input& in, uint64_t& v) {
  if (ReadUintFast(in, v)) [[likely]]
    return nullptr;
  // Through a variable of its own, so that only this path, not the
  // caller's, keeps the value in memory; on a failure `v` is left as it was.
  uint64_t slow = 0;
  errors::Error err = ReadUintSlow(in, slow);
  if (!err) v = slow;
  return err;
}

// The same for a walk that keeps its failure apart, so that no error
// object is made or looked at on the way of a value read whole: false
// after a failure, which is put in `err`.
bool ReadUintSlow(Input& in, uint64_t& v, errors::Error& err);
[[gnu::always_inline]] inline bool ReadUint(Input& in, uint64_t& v, errors::Error& err) {
  if (ReadUintFast(in, v)) [[likely]]
    return true;
  // The call is given copies, so that the walk's cursor and value, whose
  // addresses go nowhere else, can stay in registers on its way.
  Input slowIn = in;
  uint64_t slow = 0;
  const bool read = ReadUintSlow(slowIn, slow, err);
  in = slowIn;
  if (read) v = slow;
  return read;
}

[[gnu::always_inline]] inline errors::Error ReadInt(Input& in, int64_t& v) {
  uint64_t u = 0;
  if (errors::Error err = ReadUint(in, u)) return err;
  v = UintToInt(u);
  return nullptr;
}

}  // namespace cloudfunction::wire
