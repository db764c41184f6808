// Buffered directions of a byte stream: BufferedReader over a ByteSource and
// BufferedWriter over a ByteSink, each with a 4096-byte buffer.
//
// WireDecoder reads messages through a BufferedReader and WireEncoder writes
// them through a BufferedWriter. A connection reads its socket with
// SocketSource (without waiting) and writes it through its send queue
// (send_queue.h); the host side uses FdSource and SocketSink; the tests have
// byte streams in memory of their own (tests/wire/memory_stream.h).
//
// Failure texts of the system are its strerror text in lower case, as
// "connection reset by peer" or "broken pipe", with nothing in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cloudfunction/errors/error.h"

namespace cloudfunction::wire {

inline constexpr std::size_t kBufferSize = 4096;

// The failure of a system call with this errno value, in the form above.
errors::Error SystemError(int errnum);

// A source that has no bytes now, though its stream goes on: the reader
// tries again once the socket is readable. Always the same object.
const errors::Error& ErrWouldBlock();

// Where a BufferedReader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into `into` (which is not empty) and sets n to
  // the count, or sets n to 0 at the end of the stream; or fails.
  virtual errors::Error Read(std::span<uint8_t> into, std::size_t& n) = 0;
};

// Where a BufferedWriter passes its bytes to.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes`, or fails.
  virtual errors::Error Write(std::string_view bytes) = 0;
  // Writes `bytes` from offset `from` on, and may keep their buffer rather
  // than copy them (a queue that sends later); by default a Write.
  virtual errors::Error WriteOwned(std::string&& bytes, std::size_t from) {
    return Write(std::string_view(bytes).substr(from));
  }
  // A buffer of the sink's own to which the caller appends exactly `n`
  // bytes in place, counted as written: a queue that sends later offers
  // one, so a message is encoded where it waits. nullptr when the sink has
  // none for them; the bytes then come through Write.
  virtual std::string* AppendRoom(std::size_t n) {
    (void)n;
    return nullptr;
  }
};

// Reads a file descriptor (a socket or any other) with read(2). Does not own it.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  errors::Error Read(std::span<uint8_t> into, std::size_t& n) override;

 private:
  int fd_;
};

// Reads a socket without waiting: ErrWouldBlock when nothing has arrived.
// Remembers whether the last read filled all the room it was given, in
// which case more bytes may be waiting. Does not own the socket.
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  errors::Error Read(std::span<uint8_t> into, std::size_t& n) override;
  bool LastReadFilled() const { return lastFilled_; }

 private:
  int fd_;
  bool lastFilled_ = false;
};

// Writes a socket with send(2) and MSG_NOSIGNAL, so that a peer that has gone
// fails the write instead of raising SIGPIPE. Does not own the socket.
class SocketSink final : public ByteSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  errors::Error Write(std::string_view bytes) override;

 private:
  int fd_;
};

// The reading direction. Not safe for concurrent use: the thread that holds
// a connection's reading is its only user.
class BufferedReader {
 public:
  // `source` must outlive the reader.
  explicit BufferedReader(ByteSource& source, std::size_t capacity = kBufferSize);

  // Reads from the source until at least `want` bytes (at most the
  // capacity) are buffered or the stream ends; buffered() tells which.
  errors::Error Fill(std::size_t want) {
    // Inline for the common case: the bytes are there already.
    if (buffered() >= want) return nullptr;
    return fill(want);
  }
  const uint8_t* data() const { return buffer_.get() + start_; }
  std::size_t buffered() const { return end_ - start_; }
  void Consume(std::size_t n) { start_ += n; }
  std::size_t capacity() const { return capacity_; }

  // Moves up to into.size() bytes into `into`: what is buffered, or else
  // what one read of the source brings. n is 0 only at the end of the stream.
  errors::Error ReadSome(std::span<uint8_t> into, std::size_t& n);

 private:
  errors::Error fill(std::size_t want);

  ByteSource& source_;
  std::size_t capacity_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The writing direction. The first failure of the sink is kept: every later
// Write and Flush returns it. Not safe for concurrent use; the connection's
// sending lock serialises.
class BufferedWriter {
 public:
  // `sink` must outlive the writer.
  explicit BufferedWriter(ByteSink& sink, std::size_t capacity = kBufferSize);

  // Buffers the bytes, passing the buffer on to the sink whenever it fills.
  errors::Error Write(std::string_view bytes);
  // Writes `bytes` from offset `from` on: a large write goes to the sink
  // with its buffer, after what is buffered.
  errors::Error WriteOwned(std::string&& bytes, std::size_t from);
  // The sink's AppendRoom, when nothing is buffered (so the bytes keep
  // their order) and no failure is kept; nullptr otherwise.
  std::string* AppendRoom(std::size_t n);
  // Passes on whatever is buffered.
  errors::Error Flush();
  // The kept failure, or none.
  const errors::Error& Err() const { return err_; }
  std::size_t buffered() const { return used_; }

 private:
  ByteSink& sink_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  errors::Error err_;
};

}  // namespace cloudfunction::wire
