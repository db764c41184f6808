#include "cloudfunction/rpc/send_queue.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "cloudfunction/rpc/socket_calls.h"

namespace cloudfunction::rpc {

namespace {
// A small piece's buffer that has grown past this is not kept for reuse.
constexpr std::size_t kKeptQueue = std::size_t{1} << 20;
// A small piece takes no more replies once it holds this much: a long
// queue is many buffers, never one that is copied as it grows.
constexpr std::size_t kPieceSize = std::size_t{64} << 10;
// The pieces of a backlog behind the first are mapped, this large each.
constexpr std::size_t kMappedPiece = std::size_t{256} << 10;
// Pieces given to one gathered write.
constexpr std::size_t kPiecesPerWrite = 64;

std::atomic<std::size_t> processHeld{0};
}  // namespace

std::size_t SendQueue::ProcessHeld() { return processHeld.load(std::memory_order_relaxed); }

SendQueue::MappedBytes::MappedBytes(std::size_t capacity) : capacity_(capacity) {
  void* at = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(at);
}

SendQueue::MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SendQueue::MappedBytes& SendQueue::MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SendQueue::MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

std::size_t SendQueue::MappedBytes::Append(std::string_view more) {
  const std::size_t n = std::min(more.size(), capacity_ - size_);
  std::memcpy(data_ + size_, more.data(), n);
  size_ += n;
  return n;
}

errors::Error SendQueue::Pending::Write(std::string_view more) {
  while (!more.empty()) {
    const bool full =
        !pieces.empty() && (pieces.back().mapped ? pieces.back().mapped.full()
                                                 : pieces.back().bytes.size() >= kPieceSize);
    if (pieces.empty() || pieces.back().own || full) {
      pieces.emplace_back();
      // The first piece is the buffer reused from reply to reply; the rest
      // of a backlog is mapped, so that it is given back once it has gone.
      if (pieces.size() == 1) {
        pieces.back().bytes = std::move(spare);
      } else {
        pieces.back().mapped = MappedBytes(kMappedPiece);
      }
    }
    Piece& last = pieces.back();
    std::size_t taken = more.size();
    if (last.mapped) {
      taken = last.mapped.Append(more);
    } else {
      last.bytes.append(more);
    }
    bytes += taken;
    more.remove_prefix(taken);
  }
  return nullptr;
}

std::string* SendQueue::Pending::AppendRoom(std::size_t n) {
  if (pieces.empty()) {
    pieces.emplace_back().bytes = std::move(spare);
  } else {
    // Only the first piece takes small messages (see Write).
    const Piece& last = pieces.back();
    if (pieces.size() > 1 || last.own || last.bytes.size() >= kPieceSize) return nullptr;
  }
  std::string& into = pieces.back().bytes;
  // Grown as append grows it, so a queue that fills up is not copied on
  // every message.
  if (into.capacity() - into.size() < n)
    into.reserve(std::max(into.size() + n, 2 * into.capacity()));
  bytes += n;
  return &into;
}

errors::Error SendQueue::Pending::WriteOwned(std::string&& owned, std::size_t from) {
  bytes += owned.size() - from;
  Piece& piece = pieces.emplace_back();
  piece.bytes = std::move(owned);
  piece.from = from;
  piece.own = true;
  return nullptr;
}

SendQueue::SendQueue(int fd, uint64_t maxBody)
    : fd_(fd),
      // No buffer of its own: every message goes into the queue as written.
      writer_(pending_, 0),
      encoder_(writer_, wire::WireRegistry::Process(), maxBody) {}

SendQueue::~SendQueue() {
  MutexLock lock(mu_);
  processHeld.fetch_sub(held_, std::memory_order_relaxed);
  held_ = 0;
}

bool SendQueue::empty() const { return pending_.pieces.empty() && batchAt_ == batch_.size(); }

void SendQueue::dropAll() {
  pending_.pieces.clear();
  pending_.bytes = 0;
  batch_.clear();
  batchAt_ = 0;
  inBatch_ = 0;
}

void SendQueue::recycleBatch() {
  for (Piece& piece : batch_) {
    // The largest small buffer is kept (an empty string still has a few
    // bytes of room of its own).
    if (!piece.own && !piece.mapped && piece.bytes.capacity() <= kKeptQueue &&
        piece.bytes.capacity() > pending_.spare.capacity()) {
      pending_.spare = std::move(piece.bytes);
      pending_.spare.clear();
    }
  }
  batch_.clear();
  batchAt_ = 0;
}

bool SendQueue::holdThisReply() {
  if (holdingQueue != this) return false;
  if (++heldReplies_ < kMostHeldReplies && pending_.bytes < kHeldFrom) {
    noteUnsent();
    return true;
  }
  holdingQueue = nullptr;  // full: this reply takes the held ones along
  return false;
}

void SendQueue::SendQueued() {
  {
    MutexLock lock(mu_);
    if (!becomeSender()) return;
  }
  drain();
}

bool SendQueue::becomeSender() {
  if (err_ || crashed_) dropAll();  // nothing more goes out
  if (sending_ || full_ || crashed_ || empty()) {
    noteUnsent();
    return false;
  }
  sending_ = true;
  takeBatch();
  return true;
}

void SendQueue::takeBatch() {
  if (batch_.empty()) {
    batch_.swap(pending_.pieces);
    inBatch_ = pending_.bytes;
    pending_.bytes = 0;
    heldReplies_ = 0;
  }
  writableSince_ = false;
  noteUnsent();
}

void SendQueue::noteUnsent() {
  const std::size_t unsent = pending_.bytes + inBatch_;
  unsent_.store(unsent, std::memory_order_release);
  blocked_.store(full_, std::memory_order_release);
  const std::size_t held = unsent > kHeldFrom ? unsent - kHeldFrom : 0;
  if (held != held_) {
    // Only a queue that holds more than a few replies touches the
    // process-wide count.
    if (held > held_) {
      processHeld.fetch_add(held - held_, std::memory_order_relaxed);
    } else {
      processHeld.fetch_sub(held_ - held, std::memory_order_relaxed);
    }
    held_ = held;
  }
}

errors::Error SendQueue::sendBatch(std::size_t& sent) {
  sent = 0;
  while (batchAt_ < batch_.size()) {
    iovec parts[kPiecesPerWrite];
    std::size_t count = 0;
    for (std::size_t i = batchAt_; i < batch_.size() && count < kPiecesPerWrite; ++i) {
      Piece& piece = batch_[i];
      parts[count++] = {const_cast<char*>(piece.data()) + piece.from, piece.size() - piece.from};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t put = SendMessage(fd_, message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
      return wire::SystemError(errno);
    }
    sent += static_cast<std::size_t>(put);
    // Past the pieces that went whole; the next one keeps how far it got.
    for (auto left = static_cast<std::size_t>(put); left > 0;) {
      Piece& piece = batch_[batchAt_];
      std::size_t take = std::min(left, piece.size() - piece.from);
      piece.from += take;
      left -= take;
      if (piece.from == piece.size()) {
        piece.mapped = MappedBytes();  // given back at once
        ++batchAt_;
      }
    }
    while (batchAt_ < batch_.size() && batch_[batchAt_].from == batch_[batchAt_].size()) ++batchAt_;
  }
  return nullptr;
}

void SendQueue::drain() {
  for (;;) {
    std::size_t sent = 0;
    errors::Error err = sendBatch(sent);
    MutexLock lock(mu_);
    inBatch_ -= std::min(inBatch_, sent);
    if (err) {
      err_ = std::move(err);
    } else if (batchAt_ < batch_.size() && !writableSince_) {
      // The socket took only part: the rest goes first when it can take
      // more, at once if it has said so while this thread was sending.
      full_ = true;
    }
    if (err_ || crashed_) dropAll();
    if (batchAt_ == batch_.size()) recycleBatch();
    if (full_ || crashed_ || empty()) {
      sending_ = false;
      noteUnsent();
      if (shutDownWhenSent_ && empty() && !shutDown_) {
        ::shutdown(fd_, SHUT_RDWR);
        shutDown_ = true;
      }
      return;
    }
    takeBatch();
  }
}

void SendQueue::Writable() {
  {
    MutexLock lock(mu_);
    full_ = false;
    // The sender may just have met a full socket: it must not wait for a
    // report that has come already.
    if (sending_) writableSince_ = true;
    if (!becomeSender()) return;
  }
  drain();
}

void SendQueue::ShutDownAfterSending() {
  MutexLock lock(mu_);
  shutDownWhenSent_ = true;
  if (sending_ || shutDown_ || (!empty() && !err_)) return;
  ::shutdown(fd_, SHUT_RDWR);
  shutDown_ = true;
}

const wire::WireEncoder* SendQueue::TakeOverForCrash(std::chrono::milliseconds wait,
                                                     void (*sendQueued)(int, std::string_view)) {
  for (auto waited = std::chrono::milliseconds(0);; ++waited) {
    if (mu_.try_lock()) {
      const bool taken = !sending_ && !crashed_;
      if (taken) {
        crashed_ = true;
        if (!err_) {
          // What is left of a batch the socket took in part goes first.
          for (std::size_t i = batchAt_; i < batch_.size(); ++i)
            sendQueued(fd_, batch_[i].unsent());
          for (const Piece& piece : pending_.pieces) sendQueued(fd_, piece.unsent());
        }
      }
      const wire::WireEncoder* stream = &encoder_;
      mu_.unlock();
      if (taken) return stream;
    }
    if (waited >= wait) return nullptr;
    const timespec millisecond{0, 1'000'000};
    ::nanosleep(&millisecond, nullptr);
  }
}

bool SendQueue::Done() const {
  MutexLock lock(mu_);
  return !sending_ && (empty() || err_);
}

}  // namespace cloudfunction::rpc
