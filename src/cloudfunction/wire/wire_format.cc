/*
 * Holds the out-of-line parts of the integer forms and the shared errors. The inline readers in
 * the header come here for an input that is empty, cut short or malformed.
 */
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire {

const errors::Error& ErrEOF() {
  // Allocated once and never destroyed, so the reference stays valid even while the process exits.
  static const errors::Error* err = new errors::Error(errors::New("EOF"));
  return *err;
}

const errors::Error& ErrUnexpectedEOF() {
  static const errors::Error* err = new errors::Error(errors::New("unexpected EOF"));
  return *err;
}

errors::Error Fail(std::string_view text) {
  std::string message(WireErrorPrefix);
  message.append(text);
  return errors::New(std::move(message));
}

void AppendUint(std::string& out, uint64_t v) {
  if (v <= 0x7F) {
    out.push_back(static_cast<char>(v));
    return;
  }
  // The shortest count of bytes that holds v, which is above 127 here. For 300, nine bits give 2
  // bytes, so 254, 1 and 44 are written.
  int bytes = (64 - __builtin_clzll(v) + 7) / 8;
  out.push_back(static_cast<char>(256 - bytes));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void AppendInt(std::string& out, int64_t v) { AppendUint(out, IntToUint(v)); }

bool ReadUintSlow(Input& in, uint64_t& v, errors::Error& err) {
  uint64_t slow = 0;
  err = ReadUintSlow(in, slow);
  if (err) return false;
  v = slow;
  return true;
}

errors::Error ReadUintSlow(Input& in, uint64_t& v) {
  if (in.empty()) return ErrEOF();
  uint8_t first = *in.at++;
  if (first <= 0x7F) {
    v = first;
    return nullptr;
  }
  // Undoes the negated count: 254 means 2 bytes follow.
  std::size_t count = 256 - first;
  if (count > 8) return Fail("encoded unsigned integer out of range");
  if (count > in.left()) {
    return Fail("invalid uint data length " + std::to_string(count) + ": exceeds input size " +
                std::to_string(in.left()));
  }
  v = 0;
  for (std::size_t i = 0; i < count; ++i) v = (v << 8) | *in.at++;
  return nullptr;
}

}  // namespace cloudfunction::wire
