#include "cloudfunction/wire/message_reader.h"

#include <algorithm>
#include <span>

namespace cloudfunction::wire::internal {
namespace {

const errors::Error& errInvalidLength() {
  static const errors::Error* err = new errors::Error(errors::New("invalid message length"));
  return *err;
}

}  // namespace

errors::Error MessageReader::next(Input& in, DirectProbe* probe) {
  if (!lengthRead_) {
    // Nothing buffered: what one read brings is most often a whole message.
    if (in_.buffered() == 0) {
      if (errors::Error err = in_.Fill(1)) return err;
      if (in_.buffered() == 0) return ErrEOF();
      if (takeBuffered(in)) return nullptr;
    }
    if (errors::Error err = readLength()) return err;
  }
  const uint64_t length = length_;
  if (length > in_.capacity()) return nextLarge(in, probe);
  // Decoded where it lies in the read buffer.
  if (errors::Error err = in_.Fill(length)) return keepOnWouldBlock(err);
  lengthRead_ = false;
  if (in_.buffered() < length) {
    in_.Consume(in_.buffered());
    return ErrUnexpectedEOF();
  }
  in = Input{in_.data(), in_.data() + length};
  pending_ = length;
  return nullptr;
}

errors::Error MessageReader::readLength() {
  if (errors::Error err = in_.Fill(1)) return err;
  if (in_.buffered() == 0) return ErrEOF();
  const uint8_t first = in_.data()[0];
  uint64_t length = first;
  std::size_t count = 0;
  if (first > 0x7F) {
    count = 256 - first;
    if (count > 8) {
      in_.Consume(1);
      return Fail("encoded unsigned integer out of range");
    }
    if (errors::Error err = in_.Fill(1 + count)) return err;
    if (in_.buffered() < 1 + count) {
      in_.Consume(in_.buffered());
      return ErrUnexpectedEOF();
    }
    length = lengthBytes(in_.data() + 1, count);
  }
  in_.Consume(1 + count);
  if (length >= kMaxMessageBody) return errInvalidLength();
  budget_.Received(1 + count + length);
  lengthRead_ = true;
  length_ = length;
  probed_ = false;
  if (length > in_.capacity()) beginLarge(length);
  return nullptr;
}

void MessageReader::beginLarge(uint64_t length) {
  if (!message_) message_ = std::make_unique<MessageBuffer>();
  message_->Begin(length);
}

errors::Error MessageReader::nextLarge(Input& in, DirectProbe* probe) {
  if (!probed_) {
    if (errors::Error err = probeDirect(probe)) return keepOnWouldBlock(err);
    probed_ = true;
  }
  if (direct_) {
    if (errors::Error err = readDirect()) return err;
  }
  // Larger than the read buffer: gathered into message_ as the bytes
  // arrive, read straight from the source into its storage.
  MessageBuffer& message = *message_;
  while (!message.Whole()) {
    std::span<uint8_t> room = message.Room();
    std::size_t n = 0;
    if (errors::Error err = in_.ReadSome(room, n)) return keepOnWouldBlock(err);
    if (n == 0) {
      endMessage();
      return ErrUnexpectedEOF();
    }
    message.Added(n);
  }
  lengthRead_ = false;
  in = Input{message.data(), message.data() + message.size()};
  return nullptr;
}

// Looks at the message's first bytes, still in the read buffer, for a byte
// list to read apart (the probe's part); anything else, including a
// failure of those bytes, is left to the whole message's decode.
errors::Error MessageReader::probeDirect(DirectProbe* probe) {
  if (probe == nullptr) return nullptr;
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length_, kDirectHead));
  if (errors::Error err = in_.Fill(want)) {
    // The bytes this message brought are gone with it, as when gathered.
    if (err != ErrWouldBlock()) in_.Consume(in_.buffered());
    return err;
  }
  if (in_.buffered() < want) return nullptr;  // the stream ends first
  Input head{in_.data(), in_.data() + want};
  uint64_t n = 0;
  if (!probe->Probe(head, n)) return nullptr;
  const auto headSize = static_cast<std::size_t>(head.at - in_.data());
  if (n < kDirectLeast || n > length_ - headSize) return nullptr;
  auto direct = std::make_unique<DirectField>();
  direct->size = n;
  std::copy(in_.data(), head.at, direct->head.begin());
  direct->headSize = headSize;
  direct->tail = length_ - headSize - n;
  in_.Consume(headSize);
  direct_ = std::move(direct);
  return nullptr;
}

// Reads the direct field's bytes, then sets message_ to gather the rest of
// the message.
errors::Error MessageReader::readDirect() {
  DirectField& d = *direct_;
  MessageBuffer& scratch = *message_;
  while (d.bytes.size() < d.size) {
    record::Bytes& bytes = d.bytes;
    if (bytes.size() == bytes.capacity()) {
      // Reserved ahead of the bytes up to a bound, then at most doubled.
      bytes.reserve(std::min<uint64_t>(d.size, std::max(kDirectReserve, 2 * bytes.capacity())));
    }
    // The bytes pass through the message buffer, which holds nothing yet.
    scratch.Begin(kDirectStep);
    std::span<uint8_t> room = scratch.Room();
    room = room.first(
        std::min<uint64_t>({room.size(), d.size - bytes.size(), bytes.capacity() - bytes.size()}));
    std::size_t n = 0;
    if (errors::Error err = in_.ReadSome(room, n)) return keepOnWouldBlock(err);
    if (n == 0) {
      endMessage();
      return ErrUnexpectedEOF();
    }
    bytes.insert(bytes.end(), room.data(), room.data() + n);
  }
  if (!d.tailBegun) {
    scratch.Begin(d.tail);
    d.tailBegun = true;
  }
  return nullptr;
}

Input MessageReader::Reassemble(Input rest, record::Bytes& whole) {
  DirectField& d = *direct_;
  whole.reserve(d.headSize + d.bytes.size() + rest.left());
  whole.insert(whole.end(), d.head.begin(), d.head.begin() + d.headSize);
  whole.insert(whole.end(), d.bytes.begin(), d.bytes.end());
  record::Bytes().swap(d.bytes);
  whole.insert(whole.end(), rest.at, rest.end);
  return Input{whole.data(), whole.data() + whole.size()};
}

// A failure of the source ends the message, unless it only has no bytes
// for now.
errors::Error MessageReader::keepOnWouldBlock(const errors::Error& err) {
  if (err != ErrWouldBlock()) endMessage();
  return err;
}

// A message that could not be read whole is given up.
void MessageReader::endMessage() {
  lengthRead_ = false;
  direct_.reset();
  if (message_) message_->Settle();
}

}  // namespace cloudfunction::wire::internal
