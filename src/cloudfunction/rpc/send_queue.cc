#include "cloudfunction/rpc/send_queue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace cloudfunction::rpc {

namespace {
// A small piece's buffer that has grown past this is not kept for reuse.
constexpr std::size_t kKeptQueue = std::size_t{1} << 20;
// A small piece takes no more replies once it holds this much: a long
// queue is many buffers, never one that is copied as it grows.
constexpr std::size_t kPieceSize = std::size_t{64} << 10;
// Pieces given to one gathered write.
constexpr std::size_t kPiecesPerWrite = 64;

std::atomic<std::size_t> processHeld{0};
}  // namespace

std::size_t SendQueue::ProcessHeld() { return processHeld.load(std::memory_order_relaxed); }

errors::Error SendQueue::Pending::Write(std::string_view more) {
  if (pieces.empty() || pieces.back().own || pieces.back().bytes.size() >= kPieceSize) {
    pieces.emplace_back();
    pieces.back().bytes.swap(spare);
  }
  pieces.back().bytes.append(more);
  bytes += more.size();
  return nullptr;
}

errors::Error SendQueue::Pending::WriteOwned(std::string&& owned, std::size_t from) {
  bytes += owned.size() - from;
  pieces.push_back({std::move(owned), from, true});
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
    if (!piece.own && pending_.spare.capacity() == 0 && piece.bytes.capacity() <= kKeptQueue) {
      piece.bytes.clear();
      pending_.spare.swap(piece.bytes);
    }
  }
  batch_.clear();
  batchAt_ = 0;
}

bool SendQueue::becomeSender() {
  if (err_ || crashed_) dropAll();  // nothing more goes out
  noteUnsent();
  if (sending_ || full_ || crashed_ || empty()) return false;
  sending_ = true;
  return true;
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
      parts[count++] = {piece.bytes.data() + piece.from, piece.bytes.size() - piece.from};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t put = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
      return wire::SystemError(errno);
    }
    sent += static_cast<std::size_t>(put);
    // Past the pieces that went whole; the next one keeps how far it got.
    for (auto left = static_cast<std::size_t>(put); left > 0;) {
      Piece& piece = batch_[batchAt_];
      std::size_t take = std::min(left, piece.bytes.size() - piece.from);
      piece.from += take;
      left -= take;
      if (piece.from == piece.bytes.size()) ++batchAt_;
    }
    while (batchAt_ < batch_.size() && batch_[batchAt_].from == batch_[batchAt_].bytes.size())
      ++batchAt_;
  }
  return nullptr;
}

void SendQueue::drain() {
  std::size_t sent = 0;
  bool partial = false;  // the last send left part of the batch
  for (;;) {
    {
      MutexLock lock(mu_);
      inBatch_ -= std::min(inBatch_, sent);
      // The socket took only part: the rest goes first when it can take
      // more, at once if it has said so while this thread was sending.
      if (partial && !writableSince_) full_ = true;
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
      if (batch_.empty()) {
        batch_.swap(pending_.pieces);
        inBatch_ = pending_.bytes;
        pending_.bytes = 0;
      }
      writableSince_ = false;
      noteUnsent();
    }
    errors::Error err = sendBatch(sent);
    partial = batchAt_ < batch_.size();
    if (err) {
      MutexLock lock(mu_);
      err_ = std::move(err);
      partial = false;
    }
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
            sendQueued(fd_, std::string_view(batch_[i].bytes).substr(batch_[i].from));
          for (const Piece& piece : pending_.pieces)
            sendQueued(fd_, std::string_view(piece.bytes).substr(piece.from));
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
