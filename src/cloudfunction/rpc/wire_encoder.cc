/*
 * Turns values into length-prefixed binary messages, steered at run time by a schema::Type that
 * describes each value's layout. EncodeValue walks a value by kind, recursing into records,
 * references and lists and appending to one string. WireEncoder::encode sends the type definitions
 * this encoder has not sent yet, then the message: length, type id, value. Resolved types and sent
 * definitions are remembered across calls.
 */
#include "cloudfunction/rpc/wire_encoder.h"

#include <cstring>

namespace cloudfunction::rpc {
namespace wire {
namespace {

void appendBytes(std::string& out, const char* data, std::size_t n) {
  AppendUint(out, n);
  out.append(data, n);
}

// Writes each non-empty field as its distance from the last one written, then its value. Counting
// starts at -1, so fields 0 and 3 go out with distances 1 and 3. A distance is at least 1, which
// leaves 0 free to end the record.
errors::Error encodeRecord(std::string& out, const schema::Type& type, const void* value) {
  int64_t last = -1;
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    const schema::Field& f = type.fields[i];
    const void* member = f.atConst(value);
    if (f.type->isEmpty(member)) continue;
    AppendUint(out, static_cast<uint64_t>(static_cast<int64_t>(i) - last));
    last = static_cast<int64_t>(i);
    if (errors::Error err = EncodeValue(out, *f.type, member)) return err;
  }
  out.push_back(0);
  return nullptr;
}

}  // namespace

// Only encodeRecord skips empty values; a zero inside a list is written, so the count stays true.
// On failure `out` keeps the bytes appended so far.
errors::Error EncodeValue(std::string& out, const schema::Type& type, const void* value) {
  using schema::Kind;
  switch (type.kind) {
    case Kind::Bool: AppendUint(out, *static_cast<const bool*>(value) ? 1 : 0); return nullptr;
    case Kind::Int: AppendInt(out, type.loadInt(value)); return nullptr;
    case Kind::Uint: AppendUint(out, type.loadUint(value)); return nullptr;
    case Kind::Float: AppendUint(out, FloatToUint(type.loadComplex(value).real())); return nullptr;
    case Kind::Complex: {
      std::complex<double> c = type.loadComplex(value);
      AppendUint(out, FloatToUint(c.real()));
      AppendUint(out, FloatToUint(c.imag()));
      return nullptr;
    }
    case Kind::Bytes: {
      const auto& b = *static_cast<const record::Bytes*>(value);
      appendBytes(out, reinterpret_cast<const char*>(b.data()), b.size());
      return nullptr;
    }
    case Kind::String: {
      const auto& s = *static_cast<const std::string*>(value);
      appendBytes(out, s.data(), s.size());
      return nullptr;
    }
    case Kind::Record: return encodeRecord(out, type, value);
    case Kind::Reference: {
      const void* target = type.deref(value);
      // No bytes stand for a null here, so one null element fails the whole message.
      if (target == nullptr) return Fail("encodeArray: nil element");
      return EncodeValue(out, *type.elem, target);
    }
    case Kind::List: {
      std::size_t n = type.size(value);
      AppendUint(out, n);
      for (std::size_t i = 0; i < n; ++i) {
        if (errors::Error err = EncodeValue(out, *type.elem, type.elemAt(value, i))) return err;
      }
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace wire

namespace {
// Room kept in front of a body for its length, which is only known after.
constexpr std::size_t kLengthRoom = 9;
// A reused message buffer larger than this is given back after use.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
}  // namespace

WireEncoder::WireEncoder(BufferedWriter& out, WireRegistry& registry, uint64_t maxBody)
    : out_(out), registry_(registry), maxBody_(maxBody) {}

errors::Error WireEncoder::sendDefinitions(const WireRegistry::Entry& entry) {
  if (entry.predefined) return nullptr;
  std::size_t slot = static_cast<std::size_t>(entry.id);
  if (slot < sent_.size() && sent_[slot]) return nullptr;
  if (errors::Error err = out_.Write(entry.definition)) return err;
  if (slot >= sent_.size()) sent_.resize(slot + 1);
  // Marked before the entries below are visited, so a type that contains itself stops at the check
  // above instead of recursing forever.
  sent_[slot] = true;
  for (const WireRegistry::Entry* below : entry.below) {
    if (errors::Error err = sendDefinitions(*below)) return err;
  }
  return nullptr;
}

errors::Error WireEncoder::encode(const schema::Type& type, const void* value) {
  const WireRegistry::Entry* entry = nullptr;
  // Types are matched by address and entries kept by pointer, so both must stay in place while the
  // encoder is in use.
  for (const auto& [t, e] : known_) {
    if (t == &type) entry = e;
  }
  if (entry == nullptr) {
    entry = &registry_.Resolve(type);
    known_.emplace_back(&type, entry);
  }
  if (errors::Error err = sendDefinitions(*entry)) return err;

  message_.assign(kLengthRoom, '\0');
  wire::AppendInt(message_, entry->id);
  errors::Error err = wire::EncodeValue(message_, type, value);
  // Counts the type id and the value, not the reserved room. The limit is exclusive: with maxBody_
  // at 100, 99 bytes pass and 100 fail.
  uint64_t body = message_.size() - kLengthRoom;
  if (!err && body >= maxBody_) err = wire::Fail("encoder: message too big");
  if (!err) {
    std::string length;
    wire::AppendUint(length, body);
    // Sets the length right against the body so that one write sends both: a one-byte length goes
    // at index 8, the body starts at 9. An encoded length longer than kLengthRoom would start
    // before the buffer.
    char* begin = message_.data() + kLengthRoom - length.size();
    std::memcpy(begin, length.data(), length.size());
    err = out_.Write({begin, length.size() + body});
  }
  // Must follow the write, because `begin` points into message_.
  if (message_.capacity() > kKeptCapacity) std::string().swap(message_);
  return err;
}

}  // namespace cloudfunction::rpc
