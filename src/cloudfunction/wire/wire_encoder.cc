#include "cloudfunction/wire/wire_encoder.h"

#include <bit>
#include <cstring>
#include <string_view>

namespace cloudfunction::wire {
namespace {

// Where an encoding goes. StringOut appends to a string. CappedOut writes
// what fits into room of a fixed size and counts all of it: with no room it
// only counts, and a walk that did not fit has counted the room a second
// one needs.
struct StringOut {
  std::string& s;
  void byte(char c) { s.push_back(c); }
  void raw(const char* data, std::size_t n) { s.append(data, n); }
  void uint(uint64_t v) { AppendUint(s, v); }
};

std::size_t uintSize(uint64_t v) { return v <= 0x7F ? 1 : 1 + (64 - __builtin_clzll(v) + 7) / 8; }

// The form of AppendUint at `at`, which has uintSize(v) bytes of room.
char* putUint(char* at, uint64_t v) {
  if (v <= 0x7F) {
    *at++ = static_cast<char>(v);
    return at;
  }
  const int bytes = (64 - __builtin_clzll(v) + 7) / 8;
  *at++ = static_cast<char>(256 - bytes);
  for (int i = bytes - 1; i >= 0; --i) *at++ = static_cast<char>(v >> (8 * i));
  return at;
}

struct CappedOut {
  char* room;
  std::size_t capacity;
  std::size_t n = 0;  // the bytes of the encoding so far, written or not

  void byte(char c) {
    if (n < capacity) room[n] = c;
    ++n;
  }
  void raw(const char* data, std::size_t k) {
    if (fits(k)) std::memcpy(room + n, data, k);
    n += k;
  }
  void uint(uint64_t v) {
    if (v <= 0x7F) return byte(static_cast<char>(v));
    const std::size_t k = uintSize(v);
    if (fits(k)) putUint(room + n, v);
    n += k;
  }
  bool fits(std::size_t k) const { return n <= capacity && k <= capacity - n; }
  bool fitted() const { return n <= capacity; }
};

// The walk over a value, the same for every Out. It returns false at an
// absent list element, the one value the encoding cannot carry; the record
// and list walks are out of line, and the values of fields and elements
// are written in them without a call of their own.
template <class Out>
bool encodeRecord(Out& out, const schema::Type& type, const void* value);
template <class Out>
bool encodeReference(Out& out, const schema::Type& type, const void* value);
template <class Out>
bool encodeList(Out& out, const schema::Type& type, const void* value);

template <class Out>
[[gnu::always_inline]] inline bool encodeValue(Out& out, const schema::Type& type,
                                               const void* value) {
  using schema::Kind;
  switch (type.kind) {
    case Kind::Bool: out.uint(*static_cast<const bool*>(value) ? 1 : 0); return true;
    case Kind::Int: out.uint(IntToUint(type.loadInt(value))); return true;
    case Kind::Uint: out.uint(type.loadUint(value)); return true;
    case Kind::Float: out.uint(FloatToUint(type.loadComplex(value).real())); return true;
    case Kind::Complex: {
      std::complex<double> c = type.loadComplex(value);
      out.uint(FloatToUint(c.real()));
      out.uint(FloatToUint(c.imag()));
      return true;
    }
    case Kind::Bytes: {
      const auto& b = *static_cast<const record::Bytes*>(value);
      out.uint(b.size());
      out.raw(reinterpret_cast<const char*>(b.data()), b.size());
      return true;
    }
    case Kind::String: {
      const auto& s = *static_cast<const std::string*>(value);
      out.uint(s.size());
      out.raw(s.data(), s.size());
      return true;
    }
    case Kind::Record: return encodeRecord(out, type, value);
    case Kind::Reference: return encodeReference(out, type, value);
    case Kind::List: return encodeList(out, type, value);
  }
  return true;
}

template <class Out>
bool encodeRecord(Out& out, const schema::Type& type, const void* value) {
  std::size_t number = 0;  // of the field, from one
  std::size_t last = 0;    // the number of the last field written
  for (const schema::Field& f : type.fields) {
    ++number;
    const void* member = f.atConst(value);
    if (f.type->isEmpty(member)) continue;  // an empty field is left out
    out.uint(number - last);                // the step from the last field written
    last = number;
    if (!encodeValue(out, *f.type, member)) return false;
  }
  out.byte(0);
  return true;
}

template <class Out>
bool encodeReference(Out& out, const schema::Type& type, const void* value) {
  const void* target = type.deref(value);
  return target != nullptr && encodeValue(out, *type.elem, target);
}

template <class Out>
bool encodeList(Out& out, const schema::Type& type, const void* value) {
  const std::size_t n = type.size(value);
  out.uint(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!encodeValue(out, *type.elem, type.elemAt(value, i))) return false;
  }
  return true;
}

errors::Error nilElement() { return Fail("encodeArray: nil element"); }

}  // namespace

errors::Error EncodeValue(std::string& out, const schema::Type& type, const void* value) {
  StringOut to{out};
  return encodeValue(to, type, value) ? nullptr : nilElement();
}

errors::Error EncodedSize(const schema::Type& type, const void* value, std::size_t& size) {
  char none[1];
  CappedOut counter{none, 0};
  const bool encodable = encodeValue(counter, type, value);
  size = counter.n;
  return encodable ? nullptr : nilElement();
}

namespace {
// A message at least this long is handed to the stream with its buffer
// rather than copied (BufferedWriter::WriteOwned).
constexpr std::size_t kHandOverFrom = std::size_t{64} << 10;
}  // namespace

WireEncoder::WireEncoder(BufferedWriter& out, WireRegistry& registry, uint64_t maxBody)
    : out_(out), registry_(registry), maxBody_(maxBody) {}

WireEncoder::Known& WireEncoder::addKnown(const schema::Type& type) {
  return known_.emplace_back(Known{&type, &registry_.Resolve(type)});
}

errors::Error WireEncoder::sendDefinitions(Known& known) {
  if (known.definitionsSent) return nullptr;
  if (errors::Error err = sendDefinitions(*known.entry)) return err;
  known.definitionsSent = true;
  return nullptr;
}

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

bool WireEncoder::Message::small() const {
  return encodable && body < maxBody && total < kHandOverFrom;
}

WireEncoder::Message WireEncoder::measure(const Known& known, const schema::Type& type,
                                          const void* value, std::size_t from) {
  // The value is encoded into the scratch buffer as it is counted, so that
  // the message's length can go first.
  CappedOut encoded{scratch_.data() + from, scratch_.size() - from};
  Message m;
  m.encodable = encodeValue(encoded, type, value);
  m.id = known.entry->id;
  m.from = from;
  m.n = encoded.n;
  m.body = uintSize(IntToUint(m.id)) + m.n;
  m.maxBody = maxBody_;
  m.total = uintSize(m.body) + m.body;
  if (m.small() && !encoded.fitted()) {
    // The buffer grows to hold it, and it is encoded again.
    scratch_.resize(std::bit_ceil(from + m.n));
    encoded = CappedOut{scratch_.data() + from, scratch_.size() - from};
    static_cast<void>(encodeValue(encoded, type, value));
  }
  return m;
}

errors::Error WireEncoder::writeSmall(std::span<const Message> messages) {
  std::size_t total = 0;
  for (const Message& m : messages) total += m.total;
  // Straight into the stream's own buffer, or else written whole.
  std::string* room = out_.AppendRoom(total);
  std::string& into = room != nullptr ? *room : message_;
  if (room == nullptr) message_.clear();
  const std::size_t from = into.size();
  into.resize(from + total);
  char* at = into.data() + from;
  for (const Message& m : messages) {
    at = putUint(at, m.body);
    at = putUint(at, IntToUint(m.id));
    std::memcpy(at, scratch_.data() + m.from, m.n);
    at += m.n;
  }
  return room != nullptr ? nullptr : out_.Write(message_);
}

errors::Error WireEncoder::encode(const schema::Type& type, const void* value) {
  Known& known = knownOf(type);
  if (errors::Error err = sendDefinitions(known)) return err;
  const Message m = measure(known, type, value, 0);
  if (m.small()) return writeSmall({&m, 1});
  if (!m.encodable) return nilElement();
  if (m.body >= maxBody_) return wire::Fail("encoder: message too big");
  // Large: encoded again into a buffer of its own, which the stream takes
  // with no copy.
  std::string message;
  message.reserve(m.total);
  StringOut to{message};
  to.uint(m.body);
  to.uint(IntToUint(m.id));
  static_cast<void>(encodeValue(to, type, value));
  return out_.WriteOwned(std::move(message), 0);
}

errors::Error WireEncoder::encodeTwo(const schema::Type& firstType, const void* first,
                                     const schema::Type& secondType, const void* second,
                                     bool& firstFailed) {
  // Two small messages of types whose definitions have gone take one
  // room; any other pair goes as two Encodes.
  // Copies: adding the second type may move the first one's entry.
  const Known a = knownOf(firstType);
  const Known b = knownOf(secondType);
  if (a.definitionsSent && b.definitionsSent) {
    const Message m0 = measure(a, firstType, first, 0);
    if (m0.small()) {
      const Message m1 = measure(b, secondType, second, m0.n);
      if (m1.small()) {
        firstFailed = false;
        const Message both[] = {m0, m1};
        return writeSmall(both);
      }
    }
  }
  firstFailed = true;
  if (errors::Error err = encode(firstType, first)) return err;
  firstFailed = false;
  return encode(secondType, second);
}

}  // namespace cloudfunction::wire
