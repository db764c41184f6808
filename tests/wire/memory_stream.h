// Byte streams held in memory, for driving a BufferedReader or a
// BufferedWriter without a socket: MemorySource serves given bytes,
// MemorySink collects what is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/wire/buffered_stream.h"

namespace cloudfunction::wire::testing {

// Serves bytes held in memory, at most `chunk` bytes per read (0: all that
// is asked for), then the end of the stream. With `wouldBlock`, each read
// that brings bytes is followed by one that has none for now
// (ErrWouldBlock), as a socket read without waiting while a message
// arrives in pieces.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t chunk = 0, bool wouldBlock = false)
      : bytes_(std::move(bytes)), chunk_(chunk), wouldBlock_(wouldBlock) {}
  errors::Error Read(std::span<uint8_t> into, std::size_t& n) override {
    if (wouldBlock_) {
      blocking_ = !blocking_;
      if (blocking_) {
        ++blocked_;
        return ErrWouldBlock();
      }
    }
    n = std::min(into.size(), remaining());
    if (chunk_ != 0) n = std::min(n, chunk_);
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    return nullptr;
  }
  // Bytes not yet read.
  std::size_t remaining() const { return bytes_.size() - at_; }
  // Reads answered with ErrWouldBlock.
  std::size_t blocked() const { return blocked_; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  bool wouldBlock_;
  bool blocking_ = false;  // the last read had nothing for now
  std::size_t blocked_ = 0;
  std::size_t at_ = 0;
};

// Collects everything written.
class MemorySink final : public ByteSink {
 public:
  errors::Error Write(std::string_view bytes) override {
    bytes_.append(bytes);
    return nullptr;
  }
  const std::string& bytes() const { return bytes_; }
  void clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

}  // namespace cloudfunction::wire::testing
