#include "cloudfunction/wire/buffered_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace cloudfunction::wire {

errors::Error SystemError(int errnum) {
  char scratch[256];
  // The GNU strerror_r returns the text, which may or may not be in scratch.
  std::string text = strerror_r(errnum, scratch, sizeof scratch);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return errors::New(std::move(text));
}

const errors::Error& ErrWouldBlock() {
  static const errors::Error err = errors::New("resource temporarily unavailable");
  return err;
}

errors::Error SocketSource::Read(std::span<uint8_t> into, std::size_t& n) {
  for (;;) {
    ssize_t got = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
    if (got >= 0) {
      n = static_cast<std::size_t>(got);
      lastFilled_ = n == into.size();
      return nullptr;
    }
    if (errno == EINTR) continue;
    lastFilled_ = false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrWouldBlock();
    return SystemError(errno);
  }
}

errors::Error FdSource::Read(std::span<uint8_t> into, std::size_t& n) {
  for (;;) {
    ssize_t got = ::read(fd_, into.data(), into.size());
    if (got >= 0) {
      n = static_cast<std::size_t>(got);
      return nullptr;
    }
    if (errno != EINTR) return SystemError(errno);
  }
}

errors::Error SocketSink::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return nullptr;
}

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), capacity_(capacity), buffer_(new uint8_t[capacity]) {}

errors::Error BufferedReader::fill(std::size_t want) {
  want = std::min(want, capacity_);
  if (buffered() >= want) return nullptr;
  if (buffered() == 0) {
    // Read into the whole buffer, not only what the bytes consumed left.
    start_ = end_ = 0;
  } else if (capacity_ - start_ < want) {
    std::memmove(buffer_.get(), buffer_.get() + start_, buffered());
    end_ -= start_;
    start_ = 0;
  }
  while (buffered() < want) {
    std::size_t n = 0;
    if (errors::Error err = source_.Read({buffer_.get() + end_, capacity_ - end_}, n)) return err;
    if (n == 0) break;
    end_ += n;
  }
  return nullptr;
}

errors::Error BufferedReader::ReadSome(std::span<uint8_t> into, std::size_t& n) {
  if (buffered() == 0) {
    start_ = end_ = 0;
    // A large request bypasses the buffer; a small one refills it.
    if (into.size() >= capacity_) return source_.Read(into, n);
    if (errors::Error err = source_.Read({buffer_.get(), capacity_}, n)) return err;
    end_ = n;
  }
  n = std::min(into.size(), buffered());
  std::memcpy(into.data(), data(), n);
  start_ += n;
  return nullptr;
}

BufferedWriter::BufferedWriter(ByteSink& sink, std::size_t capacity)
    : sink_(sink), capacity_(capacity), buffer_(new char[capacity]) {}

errors::Error BufferedWriter::Write(std::string_view bytes) {
  if (err_) return err_;
  while (bytes.size() > capacity_ - used_) {
    if (used_ == 0) {
      // Nothing buffered and more than a buffer's worth: straight through.
      err_ = sink_.Write(bytes);
      return err_;
    }
    std::size_t room = capacity_ - used_;
    std::memcpy(buffer_.get() + used_, bytes.data(), room);
    used_ += room;
    bytes.remove_prefix(room);
    if (Flush()) return err_;
  }
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return nullptr;
}

errors::Error BufferedWriter::WriteOwned(std::string&& bytes, std::size_t from) {
  const std::size_t n = bytes.size() - from;
  if (n <= capacity_ - used_) return Write(std::string_view(bytes).substr(from));
  if (Flush()) return err_;
  err_ = sink_.WriteOwned(std::move(bytes), from);
  return err_;
}

std::string* BufferedWriter::AppendRoom(std::size_t n) {
  if (err_ || used_ > 0) return nullptr;
  return sink_.AppendRoom(n);
}

errors::Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (used_ == 0) return nullptr;
  err_ = sink_.Write({buffer_.get(), used_});
  used_ = 0;
  return err_;
}

}  // namespace cloudfunction::wire
