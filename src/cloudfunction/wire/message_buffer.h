// MessageBuffer: where WireDecoder (its MessageReader, message_reader.h)
// gathers a message too large for its read buffer.
//
// Bytes are read straight into its storage, which is never initialised
// first. It grows only when full, to at most twice what it holds and never
// past the message's announced length, so memory follows the bytes that
// arrive, not the length a peer announces.
//
// Between messages the storage is kept for the next large message (no
// allocation, no fresh pages to fault in), as long as it is at most
// kKeepLimit bytes and every buffer kept in the process stays within
// kKeptTotal together; otherwise it is given back. So a connection that
// carries one large event after another reuses one buffer, an event above
// the limit leaves nothing behind, and many connections that each once
// carried a large event do not keep one each.
//
// Not safe for concurrent use (its decoder's reading thread is its only
// user); the process's total is shared and atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace cloudfunction::wire {

class MessageBuffer {
 public:
  // The largest storage kept between messages.
  static constexpr std::size_t kKeepLimit = std::size_t{8} << 20;
  // What the process's kept buffers may hold together.
  static constexpr std::size_t kKeptTotal = std::size_t{16} << 20;
  // The first storage a message gets, unless the message is smaller.
  static constexpr std::size_t kFirstCapacity = std::size_t{64} << 10;

  MessageBuffer() = default;
  ~MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // Empties the buffer for a message of `length` bytes; kept storage is
  // reused.
  void Begin(uint64_t length);
  // Where the message's next bytes go: not empty while the message is not
  // whole. Grows the storage when it is full.
  std::span<uint8_t> Room();
  // `n` bytes were read into the start of Room().
  void Added(std::size_t n) { size_ += n; }
  bool Whole() const { return size_ == length_; }

  const uint8_t* data() const { return storage_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // The message is done with: keeps the storage for the next message or
  // gives it back (see above).
  void Settle();

  // What the process's kept buffers hold now.
  static std::size_t KeptTotal();

 private:
  void grow(std::size_t capacity);
  void release();
  void uncharge();

  std::unique_ptr<uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  uint64_t length_ = 0;
  std::size_t charged_ = 0;  // what this buffer counts in the process's total
};

}  // namespace cloudfunction::wire
