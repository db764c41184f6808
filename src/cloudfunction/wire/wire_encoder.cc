/*
 * Turns one value into a counted, then written, message on a stream. The type's stream record is
 * found or made first, then missing definitions go out, then the value is measured, and the
 * measurement picks the path: shared room in the stream, a buffer handed over whole, or a failure.
 * Counting comes first because the length travels in front and the room is sized exactly. What the
 * stream has carried is kept in sent_ by type id and, for top-level types, in known_, so calls
 * must come one at a time.
 */
#include "cloudfunction/wire/wire_encoder.h"

#include <string_view>

namespace cloudfunction::wire {
namespace {

errors::Error nilElement() { return Fail("encodeArray: nil element"); }

}  // namespace

errors::Error EncodeValue(std::string& out, const schema::Type& type, const void* value) {
  std::size_t n = 0;
  // Counted before `out` grows, so a failure leaves `out` as it was.
  if (!type.encodedSize(value, n)) return nilElement();
  const std::size_t from = out.size();
  out.resize(from + n);
  type.encodeInto(out.data() + from, value);
  return nullptr;
}

errors::Error EncodedSize(const schema::Type& type, const void* value, std::size_t& size) {
  size = 0;
  return type.encodedSize(value, size) ? nullptr : nilElement();
}

namespace {
// A message at least this long is handed to the stream with its buffer
// rather than copied (BufferedWriter::WriteOwned).
constexpr std::size_t kHandOverFrom = std::size_t{64} << 10;
}  // namespace

WireEncoder::WireEncoder(BufferedWriter& out, WireRegistry& registry, uint64_t maxBody)
    : out_(out), registry_(registry), maxBody_(maxBody) {}

WireEncoder::Known& WireEncoder::addKnown(const schema::Type& type) {
  // The reference returned is good only until the next type is added, since known_ may then
  // reallocate. The entry pointer stays good, as the registry keeps its entries.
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
  // Marked only after the write succeeded, and before the types below, so a type reached by
  // several paths goes out once.
  sent_[slot] = true;
  for (const WireRegistry::Entry* below : entry.below) {
    if (errors::Error err = sendDefinitions(*below)) return err;
  }
  return nullptr;
}

bool WireEncoder::Message::small() const {
  // The limit is exclusive: a body of exactly maxBody is refused.
  return encodable && body < maxBody && total < kHandOverFrom;
}

WireEncoder::Message WireEncoder::measure(const Known& known, const schema::Type& type,
                                          const void* value) const {
  Message m;
  m.type = &type;
  m.value = value;
  m.encodable = type.encodedSize(value, m.n);
  m.id = known.entry->id;
  // The body counts the id and the value but not the length in front. With id 65, which travels as
  // 130 in two bytes, and a value of 10 bytes, body is 12 and total is 13.
  m.body = UintSize(IntToUint(m.id)) + m.n;
  m.maxBody = maxBody_;
  m.total = UintSize(m.body) + m.body;
  return m;
}

char* WireEncoder::Message::put(char* at) const {
  at = PutUint(at, body);
  at = PutUint(at, IntToUint(id));
  return type->encodeInto(at, value);
}

errors::Error WireEncoder::writeSmall(std::span<const Message> messages) {
  std::size_t total = 0;
  for (const Message& m : messages) total += m.total;
  // Straight into the stream's own buffer, or else written whole.
  std::string* room = out_.AppendRoom(total);
  std::string& into = room != nullptr ? *room : message_;
  if (room == nullptr) message_.clear();
  // Writing starts at the present end, so bytes already in the room are kept.
  const std::size_t from = into.size();
  into.resize(from + total);
  char* at = into.data() + from;
  for (const Message& m : messages) at = m.put(at);
  return room != nullptr ? nullptr : out_.Write(message_);
}

errors::Error WireEncoder::encode(const schema::Type& type, const void* value) {
  Known& known = knownOf(type);
  // Definitions go before the value because a reader needs them to decode it; they go out even if
  // the value then fails.
  if (errors::Error err = sendDefinitions(known)) return err;
  const Message m = measure(known, type, value);
  if (m.small()) return writeSmall({&m, 1});
  // Only a message that is not small gets here, so these two checks find out why before anything
  // of it is written.
  if (!m.encodable) return nilElement();
  if (m.body >= maxBody_) return wire::Fail("encoder: message too big");
  // Large: encoded into a buffer of its own, which the stream takes with
  // no copy.
  std::string message(m.total, '\0');
  m.put(message.data());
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
  // On a type's first use its definitions must still go in between, so the pair takes the slower
  // path below.
  if (a.definitionsSent && b.definitionsSent) {
    const Message both[] = {measure(a, firstType, first), measure(b, secondType, second)};
    if (both[0].small() && both[1].small()) {
      firstFailed = false;
      return writeSmall(both);
    }
  }
  // Set ahead of the call so that an early return already names the first value as the one that
  // failed.
  firstFailed = true;
  if (errors::Error err = encode(firstType, first)) return err;
  firstFailed = false;
  return encode(secondType, second);
}

}  // namespace cloudfunction::wire
