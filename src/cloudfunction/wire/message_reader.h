// MessageReader: the framing of one stream of the wire encoding. Takes in
// one message at a time, whole, from a BufferedReader.
//
// Does: Next reads a message's length, then its bytes: a message that fits
// the read buffer is left there and decoded where it lies; a larger one is
// gathered into a MessageBuffer, read straight from the source into its
// storage, so that memory grows only as the bytes arrive, whatever length
// the message announces. When the source has no bytes for now
// (ErrWouldBlock), Next returns that and keeps what has arrived (the
// length, the bytes gathered): the next call goes on where it stopped.
// One part of a large message is not gathered: when a DirectProbe finds
// in the message's first bytes (at most kDirectHead) a byte list of at
// least kDirectLeast bytes (an InvokeRequest's Payload), the list's bytes
// go from the source straight into a vector of their own (DirectBytes),
// through the message buffer's storage, and only the rest of the message
// is gathered. Drop ends the message taken in.
// Owns: the message buffer (made for the first large message, so that a
// stream that never carries one does not pay for it) and the direct
// bytes, until the message is dropped or given up.
// Assumes: the reader and the budget outlive it; the input Next gives
// stays valid until Drop or the next Next.
// Thread safety: none; the decoder's reading thread is its only user.
// Failures: EOF (ErrEOF) where a message would begin; "unexpected EOF"
// inside a length or a message, "wire: encoded unsigned integer out of
// range" for a length byte announcing more than 8 bytes, "invalid message
// length" for a length of 2^33 or more, and the source's own failures.
// Reading resumes after a failure at the next message, or right after the
// length bytes read, for a bad length; a failure of the source gives the
// message up (the bytes it brought are gone with it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/message_buffer.h"
#include "cloudfunction/wire/stream_budget.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire::internal {

class MessageReader {
 public:
  // Bytes of a message's start that hold a value's type id, its first
  // field's step and that field's length, whatever their values.
  static constexpr std::size_t kDirectHead = 27;
  // The smallest byte list read straight into its own storage.
  static constexpr std::size_t kDirectLeast = std::size_t{64} << 10;
  // Reserved for such a list ahead of its bytes, at most; past that its
  // storage at most doubles.
  static constexpr std::size_t kDirectReserve = std::size_t{8} << 20;
  // The most asked of the source at a time for it, read into the message
  // buffer's storage (64 KiB unless a larger message left more).
  static constexpr std::size_t kDirectStep = std::size_t{256} << 10;

  // Says whether a large message opens with a byte list to read straight
  // into storage of its own.
  class DirectProbe {
   public:
    // `head` holds the message's first bytes (at most kDirectHead). On
    // true, `head` is left at the list's first byte and `size` is its length.
    virtual bool Probe(Input& head, uint64_t& size) = 0;

   protected:
    ~DirectProbe() = default;
  };

  // Counts every message's bytes in `budget` as its length is read.
  MessageReader(BufferedReader& in, StreamBudget& budget) : in_(in), budget_(budget) {}
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Takes in the next message whole and sets `in` to its bytes; with
  // DirectBytes, to those after the direct list. `probe` (none: no list is
  // read apart) is asked once per large message, when its first bytes have
  // arrived. Inline for the common case, a message whose length and bytes
  // are all in the read buffer already (takeBuffered); any other goes
  // through next.
  [[gnu::always_inline]] errors::Error Next(Input& in, DirectProbe* probe) {
    if (!lengthRead_ && takeBuffered(in)) [[likely]]
      return nullptr;
    return next(in, probe);
  }

  // The byte list of the message taken in that was read apart, if any.
  record::Bytes* DirectBytes() { return direct_ ? &direct_->bytes : nullptr; }
  // Puts the message taken in together again into `whole`, the direct
  // list between the bytes before it and `rest`, and gives its bytes.
  Input Reassemble(Input rest, record::Bytes& whole);

  // The message taken in is done with.
  void Drop() {
    in_.Consume(pending_);
    pending_ = 0;
    direct_.reset();
    if (message_) message_->Settle();
  }

 private:
  // A message read with its first field's bytes straight into storage of
  // their own.
  struct DirectField {
    uint64_t size = 0;  // the field's length
    record::Bytes bytes;
    std::array<uint8_t, kDirectHead> head{};  // the message's bytes before them
    std::size_t headSize = 0;
    uint64_t tail = 0;  // the message's bytes after them
    bool tailBegun = false;
  };

  // Takes in a message that fits the read buffer and is all there, length
  // and bytes, where it lies, its length read and checked once; false,
  // having taken nothing, for any other.
  [[gnu::always_inline]] bool takeBuffered(Input& in) {
    const std::size_t have = in_.buffered();
    if (have == 0) return false;
    const uint8_t* at = in_.data();
    uint64_t length = at[0];
    std::size_t count = 0;
    if (length > 0x7F) {
      count = 256 - static_cast<std::size_t>(length);
      // A form the slow way reads, or fails, or one not all there.
      if (count > 8 || count >= have) return false;
      length = lengthBytes(at + 1, count);
    }
    // Within the read buffer (so within the largest message) and whole.
    if (length > in_.capacity() || length > have - 1 - count) return false;
    in_.Consume(1 + count);
    budget_.Received(1 + count + length);
    in = Input{at + 1 + count, at + 1 + count + length};
    pending_ = length;
    return true;
  }
  // The `count` bytes of a length's longer form, big-endian.
  static uint64_t lengthBytes(const uint8_t* at, std::size_t count) {
    uint64_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | at[i];
    return length;
  }
  // Next for a message not all in the read buffer yet, a large one, or a
  // length still to read or failing.
  errors::Error next(Input& in, DirectProbe* probe);
  // Reads a message's length into length_; nothing is consumed while its
  // bytes have not all arrived.
  errors::Error readLength();
  // Sets the message buffer to gather a message of `length` bytes.
  void beginLarge(uint64_t length);
  // Next for a message larger than the read buffer.
  errors::Error nextLarge(Input& in, DirectProbe* probe);
  errors::Error probeDirect(DirectProbe* probe);
  errors::Error readDirect();
  errors::Error keepOnWouldBlock(const errors::Error& err);
  void endMessage();

  BufferedReader& in_;
  StreamBudget& budget_;
  std::size_t pending_ = 0;  // bytes of the current message still in the read buffer
  // A message larger than the read buffer.
  std::unique_ptr<MessageBuffer> message_;
  // A message whose length has been read and whose bytes are still
  // arriving (ErrWouldBlock met), and that length.
  bool lengthRead_ = false;
  bool probed_ = false;  // probeDirect has looked at it
  uint64_t length_ = 0;
  std::unique_ptr<DirectField> direct_;  // its field read straight into storage
};

}  // namespace cloudfunction::wire::internal
