#include "cloudfunction/rpc/send_queue.h"

#include <sys/socket.h>

#include <cerrno>
#include <ctime>

namespace cloudfunction::rpc {

namespace {
// A queue that has grown past this is given back once it has been sent.
constexpr std::size_t kKeptQueue = std::size_t{1} << 20;

// Sends as much of `bytes` as the socket takes now; n is the count.
errors::Error sendSome(int fd, std::string_view bytes, std::size_t& n) {
  n = 0;
  while (n < bytes.size()) {
    ssize_t put = ::send(fd, bytes.data() + n, bytes.size() - n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) {
      n += static_cast<std::size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
    return SystemError(errno);
  }
  return nullptr;
}
}  // namespace

SendQueue::SendQueue(int fd, uint64_t maxBody)
    : fd_(fd), writer_(sink_), encoder_(writer_, WireRegistry::Process(), maxBody) {}

bool SendQueue::becomeSender() {
  if (err_) std::string().swap(queue_);  // nothing more goes out
  noteUnsent();
  if (sending_ || full_ || queue_.empty()) return false;
  sending_ = true;
  return true;
}

void SendQueue::noteUnsent() { unsent_.store(queue_.size() + inBatch_, std::memory_order_release); }

void SendQueue::drain() {
  std::string batch;
  for (;;) {
    {
      MutexLock lock(mu_);
      if (!batch.empty()) {
        // The socket took only part: the rest goes first when it can take
        // more, at once if it has said so while this thread was sending.
        queue_.insert(0, batch);
        if (!writableSince_) full_ = true;
      }
      batch.clear();
      if (err_) std::string().swap(queue_);
      if (full_ || queue_.empty()) {
        sending_ = false;
        inBatch_ = 0;
        if (queue_.empty() && queue_.capacity() > kKeptQueue) std::string().swap(queue_);
        noteUnsent();
        if (shutDownWhenSent_ && queue_.empty() && !shutDown_) {
          ::shutdown(fd_, SHUT_RDWR);
          shutDown_ = true;
        }
        return;
      }
      batch.swap(queue_);
      writableSince_ = false;
      inBatch_ = batch.size();
      noteUnsent();
    }
    std::size_t n = 0;
    if (errors::Error err = sendSome(fd_, batch, n)) {
      MutexLock lock(mu_);
      err_ = std::move(err);
      batch.clear();
      continue;
    }
    batch.erase(0, n);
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
  if (sending_ || shutDown_ || (!queue_.empty() && !err_)) return;
  ::shutdown(fd_, SHUT_RDWR);
  shutDown_ = true;
}

const WireEncoder* SendQueue::TakeOverForCrash(std::chrono::milliseconds wait,
                                               void (*sendQueued)(int, std::string_view)) {
  for (auto waited = std::chrono::milliseconds(0);; ++waited) {
    if (mu_.native().try_lock()) {
      if (!sending_) {
        if (!err_) sendQueued(fd_, queue_);
        return &encoder_;
      }
      mu_.native().unlock();
    }
    if (waited >= wait) return nullptr;
    const timespec millisecond{0, 1'000'000};
    ::nanosleep(&millisecond, nullptr);
  }
}

bool SendQueue::Done() const {
  MutexLock lock(mu_);
  return !sending_ && (queue_.empty() || err_);
}

}  // namespace cloudfunction::rpc
