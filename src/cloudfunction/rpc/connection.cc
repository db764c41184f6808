#include "cloudfunction/rpc/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <string>

#include "cloudfunction/rpc/server.h"
#include "cloudfunction/text/format.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction::rpc {

// A step of the connection that the pool runs when its socket is ready, or
// when the reading is handed to another thread.
class RpcConnection::Task final : public PoolTask {
 public:
  using Step = void (RpcConnection::*)();
  Task(RpcConnection& conn, Step step) : conn_(conn), step_(step) {}
  void Run() override { (conn_.*step_)(); }

 private:
  RpcConnection& conn_;
  Step step_;
};

// The sink under the connection's writer: passes bytes to the socket as far
// as it takes them without waiting, and queues the rest in order. The first
// failure of the socket is kept (and the queue dropped): every later write
// returns it.
class RpcConnection::QueueSink final : public ByteSink {
 public:
  explicit QueueSink(int fd) : fd_(fd) {}

  errors::Error Write(std::string_view bytes) override {
    if (failed_) return failed_;
    if (queue_.size() == sent_) {
      queue_.clear();
      sent_ = 0;
      if (errors::Error err = send(bytes)) return err;
      if (bytes.empty()) return nullptr;
    }
    queue_.append(bytes);
    return nullptr;
  }

  // Passes on what is queued, as far as the socket takes it now.
  void Drain() {
    if (failed_) return;
    std::string_view rest(queue_.data() + sent_, queue_.size() - sent_);
    std::size_t before = rest.size();
    if (send(rest)) return;
    sent_ += before - rest.size();
    if (sent_ == queue_.size()) {
      queue_.clear();
      sent_ = 0;
      // A burst's buffer is not kept for an idle connection.
      if (queue_.capacity() > kBufferSize * 16) std::string().swap(queue_);
    }
  }

  std::size_t Queued() const { return queue_.size() - sent_; }
  bool Failed() const { return failed_ != nullptr; }

 private:
  // Sends from the front of `bytes`, dropping what was sent, until the
  // socket would block or all is sent.
  errors::Error send(std::string_view& bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
      failed_ = SystemError(errno);
      std::string().swap(queue_);
      sent_ = 0;
      return failed_;
    }
    return nullptr;
  }

  int fd_;
  std::string queue_;
  std::size_t sent_ = 0;  // bytes at the front of queue_ already sent
  errors::Error failed_;
};

// What a call hands its outcome to: the response, with the call's header.
class RpcConnection::Outcome final : public ReplyTo {
 public:
  Outcome(RpcConnection& conn, Request& header) : conn_(conn), header_(header) {}
  void Reply(std::string_view error, const schema::Type& type, const void* body) override {
    replied_ = true;
    conn_.respond(header_, error, type, body);
  }
  bool replied() const { return replied_; }

 private:
  RpcConnection& conn_;
  Request& header_;
  bool replied_ = false;
};

namespace {
const EmptyRecord kEmptyBody{};
}  // namespace

RpcConnection::RpcConnection(const RpcServer& server, int fd, CallPool& pool, uint64_t maxBody)
    : server_(server),
      pool_(pool),
      fd_(fd),
      readTask_(std::make_unique<Task>(*this, &RpcConnection::readRequests)),
      writeTask_(std::make_unique<Task>(*this, &RpcConnection::writeQueued)),
      source_(fd),
      reader_(source_),
      decoder_(reader_),
      sink_(std::make_unique<QueueSink>(fd)),
      writer_(*sink_),
      encoder_(writer_, WireRegistry::Process(), maxBody) {}

RpcConnection::~RpcConnection() = default;

void RpcConnection::Spawn(const RpcServer& server, int fd, CallPool& pool) {
  auto* conn = new RpcConnection(server, fd, pool);
  conn->selfOwned_ = true;
  if (!conn->start()) delete conn;
}

void RpcConnection::Serve() {
  if (!start()) return;
  MutexLock lock(mu_);
  while (!closed_) lock.Wait(closedCv_);
}

bool RpcConnection::start() {
  {
    MutexLock lock(mu_);
    holds_ = 1;  // the reading, until the input ends
  }
  if (errors::Error err = pool_.Watch(fd_, EPOLLIN | EPOLLRDHUP, readTask_.get(), true)) {
    text::log::Output(text::Sprintf("rpc: cannot watch a connection: %s", err));
    ::close(fd_);
    return false;
  }
  return true;
}

void RpcConnection::checkReadingThread() const {
  assert(readingThread_ == std::this_thread::get_id() && "reading off the reading thread");
}

void RpcConnection::readRequests() {
  // Held while this thread reads; released before the reading is passed
  // on, so that the next reader (woken by the kernel's readiness, which
  // the thread sanitizer cannot see) is ordered after this one.
  std::unique_lock reading(readMu_);
  readingThread_ = std::this_thread::get_id();
  for (;;) {
    checkReadingThread();
    Request header;
    if (errors::Error err = decoder_.Decode(header)) {
      // The end of the input, or a header that cannot be read: no further
      // request can be told apart. Calls in flight still answer.
      reading.unlock();
      release();
      return;
    }
    const void* service = nullptr;
    std::string error;
    std::unique_ptr<Call> call;
    if (const MethodEntry* method = server_.Lookup(header.ServiceMethod, service, error)) {
      call = method->Read(decoder_, service, error);
    } else {
      // The argument of a rejected request; its failure does not matter.
      static_cast<void>(decoder_.Decode());
    }
    if (call == nullptr) {
      respond(header, error, schema::Of<EmptyRecord>(), &kEmptyBody);
      if (!keepReading()) return;
      if (reader_.buffered() > 0) continue;
      armReadingHeld(reading);
      return;
    }
    bool atCap = false;
    {
      MutexLock lock(mu_);
      ++holds_;  // the call's, until its response is queued
      atCap = ++calls_ > kMaxCallsPerConnection;
    }
    if (atCap) {
      // As many calls of this connection run as may: this one runs with the
      // reading held, and the reading goes on here after it.
      runCall(header, *call);
      if (!keepReading()) return;
      if (reader_.buffered() > 0) continue;
      armReadingHeld(reading);
      return;
    }
    // The reading goes on without this thread, which now runs the call.
    if (keepReading()) {
      bool buffered = reader_.buffered() > 0;
      reading.unlock();
      passReading(buffered);
    } else {
      reading.unlock();
    }
    runCall(header, *call);
    return;
  }
}

bool RpcConnection::keepReading() {
  MutexLock lock(mu_);
  if (unwritten_ <= kMaxUnwrittenBytes) return true;
  // Too much waits to be written: reading resumes once it has gone out.
  readingPaused_ = true;
  return false;
}

void RpcConnection::passReading(bool buffered) {
  if (buffered) {
    // Bytes of the next request are here already: another thread reads them.
    pool_.Submit(readTask_.get());
  } else {
    armReading();
  }
}

void RpcConnection::armReading() {
  if (errors::Error err = pool_.Watch(fd_, EPOLLIN | EPOLLRDHUP, readTask_.get(), false)) {
    text::log::Output(text::Sprintf("rpc: cannot watch a connection: %s", err));
    release();  // as if the input had ended
  }
}

void RpcConnection::armReadingHeld(std::unique_lock<std::mutex>& reading) {
  // Nothing else holds the connection open now but the reading: the next
  // reader may close it the moment the socket is armed. Arming with the
  // reading still held makes that reader wait for this thread's unlock,
  // after which this thread touches nothing of the connection.
  errors::Error err = pool_.Watch(fd_, EPOLLIN | EPOLLRDHUP, readTask_.get(), false);
  reading.unlock();
  if (err) {
    text::log::Output(text::Sprintf("rpc: cannot watch a connection: %s", err));
    release();  // as if the input had ended
  }
}

void RpcConnection::runCall(Request& header, Call& call) {
  Outcome outcome(*this, header);
  call.Run(outcome);
  if (!outcome.replied()) respond(header, "", schema::Of<EmptyRecord>(), &kEmptyBody);
  {
    MutexLock lock(mu_);
    --calls_;
  }
  release();
}

void RpcConnection::respond(Request& header, std::string_view error, const schema::Type& type,
                            const void* body) {
  Response response;
  response.ServiceMethod = std::move(header.ServiceMethod);
  response.Seq = header.Seq;
  response.Error = error;
  QueueNext next;
  {
    MutexLock lock(sendMu_);
    if (errors::Error err = encoder_.Encode(response)) {
      encodeFailed(err, "response");
    } else if (errors::Error err = encoder_.EncodeErased(type, body)) {
      encodeFailed(err, "body");
    } else {
      // A failure of the socket is kept by the writer; the reading side
      // sees the connection end.
      static_cast<void>(writer_.Flush());
    }
    next = queueChanged(sink_->Queued(), false);
  }
  afterQueue(next);
}

void RpcConnection::encodeFailed(const errors::Error& err, std::string_view what) {
  // A failure of the connection itself is kept by the writer and is not
  // reported; only the encoder's own refusals are.
  if (writer_.Err()) return;
  if (writer_.Flush()) return;
  std::string_view word = WireErrorPrefix.substr(0, WireErrorPrefix.find(':'));
  text::log::Output(text::Sprintf("rpc: %s error encoding %s: %s", word, what, err));
  // Shutting the socket down wakes the reading, whose next read then ends
  // the input; the descriptor itself is closed once, when the connection
  // finishes.
  if (!shutDown_) {
    ::shutdown(fd_, SHUT_RDWR);
    shutDown_ = true;
  }
}

RpcConnection::QueueNext RpcConnection::queueChanged(std::size_t unwritten, bool fromWatch) {
  QueueNext next;
  MutexLock lock(mu_);
  unwritten_ = unwritten;
  if (unwritten > 0) {
    if (!writeWatched_) {
      writeWatched_ = true;
      ++holds_;  // the queue keeps the connection open until it is out
      next.watch = true;
    } else if (fromWatch) {
      next.watch = true;  // the watch has fired: armed again for the rest
    }
  } else if (fromWatch) {
    writeWatched_ = false;
    next.unwatched = true;
  }
  if (readingPaused_ && unwritten_ <= kMaxUnwrittenBytes) {
    readingPaused_ = false;
    next.resume = true;
  }
  return next;
}

void RpcConnection::afterQueue(const QueueNext& next) {
  if (next.resume) resumeReading();
  if (next.watch) watchWriting();
  if (next.unwatched) release();  // the write watch's hold
}

void RpcConnection::resumeReading() {
  // Nobody holds the reading while it is paused; it goes on elsewhere.
  bool buffered = false;
  {
    std::lock_guard reading(readMu_);
    buffered = reader_.buffered() > 0;
  }
  passReading(buffered);
}

void RpcConnection::watchWriting() {
  errors::Error err;
  bool first = false;
  int fd = -1;
  {
    MutexLock lock(sendMu_);
    if (writeFd_ < 0) {
      // The socket's own descriptor is watched for reading; writability is
      // watched on a second one, so that each readiness has one task.
      writeFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      first = true;
      if (writeFd_ < 0) err = SystemError(errno);
    }
    fd = writeFd_;
  }
  if (!err) err = pool_.Watch(fd, EPOLLOUT, writeTask_.get(), first);
  if (err) {
    // No way to learn when the socket drains: this thread waits for it.
    text::log::Output(text::Sprintf("rpc: cannot watch a connection for writing: %s", err));
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, -1);
    writeQueued();
  }
}

void RpcConnection::writeQueued() {
  QueueNext next;
  {
    MutexLock lock(sendMu_);
    sink_->Drain();
    next = queueChanged(sink_->Queued(), true);
  }
  afterQueue(next);
}

void RpcConnection::release() {
  {
    MutexLock lock(mu_);
    if (--holds_ > 0) return;
  }
  finish();
}

void RpcConnection::finish() {
  pool_.Forget(fd_);
  int writeFd = -1;
  {
    MutexLock lock(sendMu_);
    writeFd = writeFd_;
  }
  if (writeFd >= 0) {
    pool_.Forget(writeFd);
    ::close(writeFd);
  }
  ::close(fd_);
  if (selfOwned_) {
    delete this;
    return;
  }
  // Notified under the lock: Serve's caller may destroy the connection as
  // soon as the lock is released.
  MutexLock lock(mu_);
  closed_ = true;
  closedCv_.notify_all();
}

}  // namespace cloudfunction::rpc
