#include "cloudfunction/wire/wire_encoder.h"

#include <cstring>

namespace cloudfunction::wire {
namespace {

// Where an encoding goes: into a string, or only counted, so that a
// message's buffer is sized once before it is written.
struct StringOut {
  std::string& s;
  void byte(char c) { s.push_back(c); }
  void raw(const char* data, std::size_t n) { s.append(data, n); }
  void uint(uint64_t v) { AppendUint(s, v); }
};
std::size_t uintSize(uint64_t v) { return v <= 0x7F ? 1 : 1 + (64 - __builtin_clzll(v) + 7) / 8; }
// Into room already made for it, of the size that SizeOut counted.
struct RoomOut {
  char* at;
  void byte(char c) { *at++ = c; }
  void raw(const char* data, std::size_t n) {
    std::memcpy(at, data, n);
    at += n;
  }
  void uint(uint64_t v) {
    if (v <= 0x7F) {
      *at++ = static_cast<char>(v);
      return;
    }
    const int bytes = (64 - __builtin_clzll(v) + 7) / 8;
    *at++ = static_cast<char>(256 - bytes);
    for (int i = bytes - 1; i >= 0; --i) *at++ = static_cast<char>(v >> (8 * i));
  }
};
struct SizeOut {
  std::size_t n = 0;
  void byte(char) { ++n; }
  void raw(const char*, std::size_t k) { n += k; }
  void uint(uint64_t v) { n += uintSize(v); }
};

template <class Out>
errors::Error encodeValue(Out& out, const schema::Type& type, const void* value);

template <class Out>
errors::Error encodeRecord(Out& out, const schema::Type& type, const void* value) {
  int64_t last = -1;
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    const schema::Field& f = type.fields[i];
    const void* member = f.atConst(value);
    if (f.type->isEmpty(member)) continue;
    out.uint(static_cast<uint64_t>(static_cast<int64_t>(i) - last));
    last = static_cast<int64_t>(i);
    if (errors::Error err = encodeValue(out, *f.type, member)) return err;
  }
  out.byte(0);
  return nullptr;
}

template <class Out>
errors::Error encodeValue(Out& out, const schema::Type& type, const void* value) {
  using schema::Kind;
  switch (type.kind) {
    case Kind::Bool: out.uint(*static_cast<const bool*>(value) ? 1 : 0); return nullptr;
    case Kind::Int: out.uint(IntToUint(type.loadInt(value))); return nullptr;
    case Kind::Uint: out.uint(type.loadUint(value)); return nullptr;
    case Kind::Float: out.uint(FloatToUint(type.loadComplex(value).real())); return nullptr;
    case Kind::Complex: {
      std::complex<double> c = type.loadComplex(value);
      out.uint(FloatToUint(c.real()));
      out.uint(FloatToUint(c.imag()));
      return nullptr;
    }
    case Kind::Bytes: {
      const auto& b = *static_cast<const record::Bytes*>(value);
      out.uint(b.size());
      out.raw(reinterpret_cast<const char*>(b.data()), b.size());
      return nullptr;
    }
    case Kind::String: {
      const auto& s = *static_cast<const std::string*>(value);
      out.uint(s.size());
      out.raw(s.data(), s.size());
      return nullptr;
    }
    case Kind::Record: return encodeRecord(out, type, value);
    case Kind::Reference: {
      const void* target = type.deref(value);
      if (target == nullptr) return Fail("encodeArray: nil element");
      return encodeValue(out, *type.elem, target);
    }
    case Kind::List: {
      std::size_t n = type.size(value);
      out.uint(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (errors::Error err = encodeValue(out, *type.elem, type.elemAt(value, i))) return err;
      }
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

errors::Error EncodeValue(std::string& out, const schema::Type& type, const void* value) {
  StringOut to{out};
  return encodeValue(to, type, value);
}

errors::Error EncodedSize(const schema::Type& type, const void* value, std::size_t& size) {
  SizeOut counter;
  errors::Error err = encodeValue(counter, type, value);
  size = counter.n;
  return err;
}

namespace {
// Room kept in front of a body for its length, which is only known after.
constexpr std::size_t kLengthRoom = 9;
// A reused message buffer larger than this is given back after use.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
// A message at least this long is handed to the stream with its buffer
// rather than copied (BufferedWriter::WriteOwned).
constexpr std::size_t kHandOverFrom = std::size_t{64} << 10;
}  // namespace

WireEncoder::WireEncoder(BufferedWriter& out, WireRegistry& registry, uint64_t maxBody)
    : out_(out), registry_(registry), maxBody_(maxBody) {}

errors::Error WireEncoder::sendDefinitions(const WireRegistry::Entry& entry) {
  if (entry.predefined) return nullptr;
  std::size_t slot = static_cast<std::size_t>(entry.id);
  if (slot < sent_.size() && sent_[slot]) return nullptr;
  if (errors::Error err = out_.Write(entry.definition)) return err;
  if (slot >= sent_.size()) sent_.resize(slot + 1);
  sent_[slot] = true;
  for (const WireRegistry::Entry* below : entry.below) {
    if (errors::Error err = sendDefinitions(*below)) return err;
  }
  return nullptr;
}

errors::Error WireEncoder::encode(const schema::Type& type, const void* value) {
  const WireRegistry::Entry* entry = nullptr;
  for (const auto& [t, e] : known_) {
    if (t == &type) entry = e;
  }
  if (entry == nullptr) {
    entry = &registry_.Resolve(type);
    known_.emplace_back(&type, entry);
  }
  if (errors::Error err = sendDefinitions(*entry)) return err;

  std::size_t valueSize = 0;
  if (errors::Error err = wire::EncodedSize(type, value, valueSize)) return err;
  const uint64_t idBody = uintSize(IntToUint(entry->id)) + valueSize;
  if (idBody >= maxBody_) return wire::Fail("encoder: message too big");
  // Known in advance, the length goes first and a small message is encoded
  // straight into the stream's own buffer, with no copy. The value has
  // passed EncodedSize, so encoding it cannot fail half way.
  const std::size_t total = uintSize(idBody) + idBody;
  if (total < kHandOverFrom) {
    if (std::string* room = out_.AppendRoom(total)) {
      const std::size_t from = room->size();
      room->resize(from + total);
      RoomOut to{room->data() + from};
      to.uint(idBody);
      to.uint(IntToUint(entry->id));
      return encodeValue(to, type, value);
    }
  }
  // The id takes at most 10 bytes; sized once, the buffer never grows.
  const std::size_t bound = kLengthRoom + 10 + valueSize;
  message_.clear();
  message_.reserve(bound);
  message_.assign(kLengthRoom, '\0');
  wire::AppendInt(message_, entry->id);
  errors::Error err = wire::EncodeValue(message_, type, value);
  uint64_t body = message_.size() - kLengthRoom;
  if (!err && body >= maxBody_) err = wire::Fail("encoder: message too big");
  if (!err) {
    std::string length;
    wire::AppendUint(length, body);
    const std::size_t from = kLengthRoom - length.size();
    std::memcpy(message_.data() + from, length.data(), length.size());
    if (message_.size() >= kHandOverFrom) {
      // Large: the stream takes the buffer itself, with no copy.
      err = out_.WriteOwned(std::move(message_), from);
      message_ = std::string();
      return err;
    }
    err = out_.Write({message_.data() + from, length.size() + body});
  }
  if (message_.capacity() > kKeptCapacity) std::string().swap(message_);
  return err;
}

}  // namespace cloudfunction::wire
