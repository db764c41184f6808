#include "cloudfunction/rpc/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "cloudfunction/rpc/crash_reply.h"
#include "cloudfunction/rpc/socket_calls.h"
#include "cloudfunction/text/format.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction::rpc {

namespace {

constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP;
// Writable, or failed: the send finds out.
constexpr uint32_t kWritable = EPOLLOUT;
constexpr uint32_t kFailed = EPOLLHUP | EPOLLERR;

// Connection objects not in use. Never destroyed: a pool thread may still
// hold an event for a connection while the process exits.
class FreeConnections {
 public:
  static FreeConnections& Process() {
    static auto* store = new FreeConnections();
    return *store;
  }
  // A connection object not in use, or null when there is none.
  RpcConnection* Take() {
    MutexLock lock(mu_);
    if (free_.empty()) return nullptr;
    RpcConnection* conn = free_.back();
    free_.pop_back();
    return conn;
  }
  void Give(RpcConnection* conn) {
    MutexLock lock(mu_);
    free_.push_back(conn);
  }

 private:
  Mutex mu_;
  std::vector<RpcConnection*> free_ CLOUDFUNCTION_GUARDED_BY(mu_);
};

}  // namespace

// Reads the socket for the decoder. When no bytes are there it waits for
// them a moment in a blocking read (the socket's receive timeout, kLinger),
// as long as another pool thread is free to serve the process meanwhile and
// few threads linger already; then it reports ErrWouldBlock and the
// connection parks. Replies that this thread holds go before it reads.
class RpcConnection::LingeringSource final : public wire::ByteSource {
 public:
  LingeringSource(RpcConnection& conn, int fd, const CallPool& pool)
      : conn_(conn), fd_(fd), pool_(pool), timed_(setTimeout(fd)) {}

  // Readiness was reported: read before waiting.
  void ExpectBytes() { expect_ = true; }

  errors::Error Read(std::span<uint8_t> into, std::size_t& n) override {
    conn_.sendHeld();
    // While requests come faster than they are answered, they are read
    // before any wait; once a read finds none, the next waits first.
    if (expect_ || streaming_) {
      if (errors::Error err = receive(into, n, MSG_DONTWAIT); err != wire::ErrWouldBlock())
        return err;
    }
    if (!timed_ || !pool_.ThreadWaiting()) return wire::ErrWouldBlock();
    if (lingering.fetch_add(1, std::memory_order_relaxed) >= MostLingering()) {
      lingering.fetch_sub(1, std::memory_order_relaxed);
      return wire::ErrWouldBlock();
    }
    errors::Error err = receive(into, n, 0);
    lingering.fetch_sub(1, std::memory_order_relaxed);
    return err;
  }

 private:
  // A read this large is taken for a stream of requests.
  static constexpr std::size_t kStreamingRead = 1024;

  // Threads that may wait on their connections at once: a few per
  // processor, so that a flood of connections does not hold a thread each.
  static int MostLingering() {
    static const int most =
        std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 32);
    return most;
  }
  static inline std::atomic<int> lingering{0};

  // A blocking read returns after kLinger without bytes; the kernel rounds
  // it up to its timer tick. False when the socket takes no timeout: its
  // reads then never wait.
  static bool setTimeout(int fd) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(kLinger).count();
    timeval linger{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger) == 0;
  }

  errors::Error receive(std::span<uint8_t> into, std::size_t& n, int flags) {
    for (;;) {
      ssize_t got = Receive(fd_, into.data(), into.size(), flags);
      if (got >= 0) {
        n = static_cast<std::size_t>(got);
        // A read that filled the room may have left more behind.
        expect_ = n == into.size();
        streaming_ = n >= kStreamingRead;
        return nullptr;
      }
      if (errno == EINTR) continue;
      expect_ = false;
      streaming_ = false;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wire::ErrWouldBlock();
      return wire::SystemError(errno);
    }
  }

  RpcConnection& conn_;
  const int fd_;
  const CallPool& pool_;
  const bool timed_;
  bool expect_ = false;
  bool streaming_ = false;
};

struct RpcConnection::Reading {
  Reading(RpcConnection& conn, int fd, const CallPool& pool)
      : source(conn, fd, pool), reader(source), decoder(reader) {}
  LingeringSource source;
  wire::BufferedReader reader;
  wire::WireDecoder decoder;
  // The request being read: its header once read, and its call (null for a
  // request that names no method; `rejection` is then the reply's error).
  bool haveHeader = false;
  // The reading came from a long call: while requests are buffered behind
  // it, each next call hands the reading on before it runs, rather than
  // waiting for the ticker to find it long too.
  bool afterLongCall = false;
  Request header;
  std::unique_ptr<Call> call;
  std::string rejection;
};

// Serve's wait for the close.
struct RpcConnection::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

// Hands a call's outcome to the connection with the call's header.
class RpcConnection::CallResponder final : public Responder {
 public:
  CallResponder(RpcConnection& conn, Request& header) : conn_(conn), header_(header) {}
  // The call is in flight for the fatal-signal handler (crash_reply.h).
  void InFlightAs(const CrashReplyScope& inFlight) { inFlight_ = &inFlight; }
  // Arms the socket for requests that arrive while the call `ticket` runs;
  // the reply ends that, as the next request is then the holder's to read.
  void WatchArrivals(uint64_t ticket) {
    watching_ = ticket;
    conn_.armForArrivals(true, ticket);
  }
  void StopWatchingArrivals() {
    if (watching_ != 0) conn_.armForArrivals(false, std::exchange(watching_, 0));
  }
  void Respond(std::string_view error, const wire::schema::Type& type, const void* body) override {
    StopWatchingArrivals();
    // A call that a native fault's report has answered sends nothing more.
    if (inFlight_ != nullptr && !inFlight_->BeginResponse()) return;
    conn_.respond(header_, error, type, body);
    if (inFlight_ != nullptr) inFlight_->EndResponse();
  }

 private:
  RpcConnection& conn_;
  Request& header_;
  const CrashReplyScope* inFlight_ = nullptr;
  uint64_t watching_ = 0;
};

RpcConnection::RpcConnection() = default;
RpcConnection::~RpcConnection() = default;

RpcConnection* RpcConnection::take() {
  if (RpcConnection* reused = FreeConnections::Process().Take()) return reused;
  return new RpcConnection();
}

void RpcConnection::Spawn(const MethodTable& methods, int fd, CallPool& pool, uint64_t maxBody) {
  take()->open(methods, fd, pool, maxBody, nullptr);
}

void RpcConnection::Serve(const MethodTable& methods, int fd, CallPool& pool, uint64_t maxBody) {
  Waiter waiter;
  take()->open(methods, fd, pool, maxBody, &waiter);
  std::unique_lock lock(waiter.mu);
  waiter.cv.wait(lock, [&] { return waiter.closed; });
}

void RpcConnection::open(const MethodTable& methods, int fd, CallPool& pool, uint64_t maxBody,
                         Waiter* waiter) {
  MutexLock lock(mu_);
  methods_ = &methods;
  pool_ = &pool;
  fd_ = fd;
  waiter_ = waiter;
  open_ = true;
  moved_ = 0;
  paused_.store(false, std::memory_order_relaxed);
  movedSeen_.store(0, std::memory_order_relaxed);
  sendingForEvent_ = 0;
  runningHere_.store(0, std::memory_order_relaxed);
  state_ = State::kParked;
  try {
    sending_ = std::make_unique<SendQueue>(fd, maxBody);
    reading_ = std::make_unique<Reading>(*this, fd, pool);
  } catch (const std::bad_alloc&) {
    text::log::Output("rpc: out of memory accepting a connection: connection closed");
    state_ = State::kEnded;
    closeIfDone();
    return;
  }
  // From here a pool thread may report the socket; it waits for the lock.
  if (int err = pool.Watch(fd, this, kReadable)) {
    text::log::Output("rpc: cannot watch a connection: " + wire::SystemError(err)->Error() +
                      ": connection closed");
    state_ = State::kEnded;
    closeIfDone();
  }
}

void RpcConnection::OnReady(uint32_t events) {
  bool holds = false;
  {
    MutexLock lock(mu_);
    if (!open_) return;  // an event for an earlier use of this object
    holds = state_ == State::kParked;
    if (holds) state_ = State::kHeld;
    ++sendingForEvent_;
  }
  // Queued replies go without the connection's lock: others may queue or
  // end meanwhile.
  if ((events & (kWritable | kFailed)) != 0 && sending_->Unsent() > 0) sending_->Writable();
  {
    MutexLock lock(mu_);
    --sendingForEvent_;
    if (!holds) {
      if (state_ == State::kPaused && !noRoom()) {
        state_ = State::kHeld;
        paused_.store(false, std::memory_order_release);
      } else if (state_ == State::kHeld && (events & kReadable) != 0 && takeFromCall()) {
        // A request arrived while the holder runs a call that the ticker
        // does not watch (runCall): this thread reads on meanwhile.
        reading_->afterLongCall = true;
      } else {
        // Still no room, or the reading is another's: while the queue is
        // blocked the socket is watched for room, in whatever state the
        // reading is by now (its holder may have parked it meanwhile, seeing
        // the queue unblocked while this thread sent).
        if (sending_->Blocked()) watchWritableLocked();
        closeIfDone();
        return;
      }
    }
  }
  if ((events & (kReadable | kFailed)) != 0) reading_->source.ExpectBytes();
  holdReading();
  readRequests();
}

void RpcConnection::OnHandOff() {
  // The reading, handed on from the thread of a long call; what that
  // thread held of the replies before it goes first.
  sendQueued();
  holdReading();
  reading_->afterLongCall = true;
  readRequests();
}

void RpcConnection::OnLongCall(uint64_t ticket) {
  {
    MutexLock lock(mu_);
    uint64_t running = ticket;
    if (!open_ ||
        !runningHere_.compare_exchange_strong(running, kMovedOn, std::memory_order_acq_rel))
      return;  // the call has ended, or is another's
    moveReadingLocked();
    if (sending_->Unsent() == 0) return;
    ++sendingForEvent_;
  }
  // Replies that the long call's thread held for its run go now, not when
  // it ends; the count keeps the connection open meanwhile.
  sendQueued();
  MutexLock lock(mu_);
  --sendingForEvent_;
  closeIfDone();
}

bool RpcConnection::takeFromCall() {
  uint64_t running = runningHere_.load(std::memory_order_acquire);
  if (running == 0 || running == kMovedOn ||
      !runningHere_.compare_exchange_strong(running, kMovedOn, std::memory_order_acq_rel))
    return false;  // no call runs on the holder, or it has ended
  ++moved_;
  movedSeen_.store(moved_, std::memory_order_relaxed);
  return true;
}

void RpcConnection::armForArrivals(bool on, uint64_t ticket) {
  MutexLock lock(mu_);
  // Only while the call still holds the reading: once taken, the socket is
  // the new holder's.
  if (!open_ || state_ != State::kHeld || runningHere_.load(std::memory_order_acquire) != ticket)
    return;
  arm((on ? kReadable : 0) | (sending_->Blocked() ? kWritable : 0));
}

void RpcConnection::moveReading() {
  MutexLock lock(mu_);
  moveReadingLocked();
}

void RpcConnection::moveReadingLocked() {
  ++moved_;
  movedSeen_.store(moved_, std::memory_order_relaxed);
  pool_->HandOff(this);
}

void RpcConnection::holdReading() {
#ifndef NDEBUG
  readingThread_ = std::this_thread::get_id();
#endif
}

void RpcConnection::checkReadingThread() const {
#ifndef NDEBUG
  assert(readingThread_ == std::this_thread::get_id() &&
         "the reading side touched by a thread that does not hold the reading");
#endif
}

void RpcConnection::readRequests() {
  checkReadingThread();
  Reading& r = *reading_;
  for (;;) {
    errors::Error err;
    try {
      if (!r.haveHeader) {
        if (noRoom() && pause()) return;
        // Room to send queued replies may have come while reading.
        if (sending_->Blocked()) sending_->Writable();
        err = r.decoder.Decode(r.header);
        if (err == wire::ErrWouldBlock()) return park();
        // A header that cannot be read ends the input.
        if (err) return endInput();
        r.haveHeader = true;
        r.rejection.clear();
        r.call = methods_->NewCall(r.header.ServiceMethod, r.rejection);
      }
      // The argument of a rejected request is read and thrown away; its
      // failure does not matter.
      err = r.call ? r.call->ReadArgument(r.decoder) : r.decoder.Decode();
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
    if (err == wire::ErrWouldBlock()) return park();
    Request header = std::move(r.header);
    r.header = Request{};
    r.haveHeader = false;
    std::unique_ptr<Call> call = std::move(r.call);
    static const EmptyRecord empty;
    if (!call) {
      respond(header, r.rejection, wire::schema::Of<EmptyRecord>(), &empty);
      continue;
    }
    if (err) {
      respond(header, err->Error(), wire::schema::Of<EmptyRecord>(), &empty);
      continue;
    }
    // Behind a long call that still runs, a burst of them is likely: the
    // next request is read by another thread while this one runs. Once the
    // calls that moved have ended, or nothing is buffered, calls run here
    // again until the ticker finds one long.
    if (r.reader.buffered() == 0 || movedSeen_.load(std::memory_order_relaxed) == 0)
      r.afterLongCall = false;
    const bool moveFirst = r.afterLongCall;
    // With more requests read behind this one, its reply waits to go in
    // one write with theirs (send_queue.h).
    const bool behind = r.reader.buffered() > 0;
    if (!moveFirst && behind) sending_->Hold();
    if (!runCall(*call, header, moveFirst, !behind)) return;
    if (r.reader.buffered() == 0) sendHeld();
  }
}

bool RpcConnection::runCall(Call& call, Request& header, bool moveFirst, bool quiet) {
  const uint64_t ticket = ++calls_;
  if (moveFirst) {
    runningHere_.store(kMovedOn, std::memory_order_release);
    moveReading();
  } else {
    runningHere_.store(ticket, std::memory_order_release);
  }
  // With nothing read behind it, a call leaves a sleeping ticker asleep; a
  // request that arrives while the function's code runs then reaches a
  // pool thread through the socket, which takes the reading over
  // (OnReady). A call at a time so costs no ticks, only the arming.
  const bool watched = pool_->BeginCall(this, ticket, quiet && !moveFirst);
  // Replies held for the run go before a call that no ticker watches: they
  // would wait for it, however long it runs.
  if (!watched) sendHeld();
  CallResponder to(*this, header);
  if (call.AnswersFaults()) {
    // The function's code runs: what arrives meanwhile must not wait for it.
    if (!watched) to.WatchArrivals(ticket);
    // A native fault while the call runs answers it with a crash report;
    // one in another call, with a report that the process is ending.
    CrashReplyScope inFlight({fd_, *sending_}, header.ServiceMethod, header.Seq);
    to.InFlightAs(inFlight);
    call.Run(to);
  } else {
    call.Run(to);
  }
  to.StopWatchingArrivals();  // a call that gave no reply
  pool_->EndCall();
  uint64_t running = ticket;
  if (runningHere_.compare_exchange_strong(running, 0, std::memory_order_acq_rel)) return true;
  // The reading has moved to another thread meanwhile: what this thread
  // holds goes now, before the connection may close.
  sendHeld();
  if (!movedCallEnded()) return false;
  holdReading();
  return true;
}

bool RpcConnection::noRoom() const {
  const std::size_t unsent = sending_->Unsent();
  return movedSeen_.load(std::memory_order_relaxed) >= kMaxCallsPerConnection ||
         unsent > kMaxUnwrittenBytes ||
         (sending_->Blocked() && SendQueue::ProcessHeld() > kMaxHeldBytes);
}

bool RpcConnection::pause() {
  sendHeld();
  MutexLock lock(mu_);
  if (!noRoom()) return false;  // a call ended meanwhile
  // A call's end or the replies' going resumes the reading.
  state_ = State::kPaused;
  paused_.store(true, std::memory_order_release);
  if (moved_ < kMaxCallsPerConnection) arm(kWritable);
  return true;
}

void RpcConnection::park() {
  MutexLock lock(mu_);
  state_ = State::kParked;
  arm(kReadable | (sending_->Blocked() ? kWritable : 0));
}

void RpcConnection::arm(uint32_t events) {
  // Fails only for a socket that is not watched: never for an open one.
  static_cast<void>(pool_->Rearm(fd_, this, events));
}

void RpcConnection::endInput() {
  sendHeld();
  MutexLock lock(mu_);
  state_ = State::kEnded;
  closeIfDone();
}

void RpcConnection::outOfMemory() {
  text::log::Output("rpc: out of memory reading a request: connection closed");
  // Calls in flight still answer; nothing more is read.
  sending_->ShutDownAfterSending();
  endInput();
}

bool RpcConnection::movedCallEnded() {
  MutexLock lock(mu_);
  --moved_;
  movedSeen_.store(moved_, std::memory_order_relaxed);
  if (state_ == State::kPaused && !noRoom()) {
    state_ = State::kHeld;
    paused_.store(false, std::memory_order_release);
    return true;
  }
  closeIfDone();
  return false;
}

void RpcConnection::respond(Request& header, std::string_view error, const wire::schema::Type& type,
                            const void* body) {
  const Response response{std::move(header.ServiceMethod), header.Seq, std::string(error)};
  // A failure of the socket is kept by the writing side; the reading side
  // sees the connection end. Only the encoder's own refusals are told.
  std::string_view failed;
  if (errors::Error err = sending_->Send(response, type, body, failed)) {
    std::string_view word = wire::WireErrorPrefix.substr(0, wire::WireErrorPrefix.find(':'));
    text::log::Output(text::Sprintf("rpc: %s error encoding %s: %s", word, failed, err));
    sending_->ShutDownAfterSending();
  }
  if (sending_->Blocked() || paused_.load(std::memory_order_acquire)) watchWritable();
}

void RpcConnection::sendHeld() {
  sending_->Release();
  if (sending_->Blocked()) watchWritable();
}

void RpcConnection::sendQueued() {
  sending_->SendQueued();
  if (sending_->Blocked()) watchWritable();
}

void RpcConnection::watchWritable() {
  MutexLock lock(mu_);
  watchWritableLocked();
}

void RpcConnection::watchWritableLocked() {
  // A held connection is armed for room alone: its holder may be waiting
  // for requests, and parks it with both. The last thread out of an ended
  // connection watches for room itself (closeIfDone). A paused one is
  // armed even when its socket has room: the event that comes at once sees
  // whether the reading may go on.
  if (state_ == State::kHeld && sending_->Blocked()) arm(kWritable);
  if (state_ == State::kParked && sending_->Blocked()) arm(kReadable | kWritable);
  if (state_ == State::kPaused) arm(kWritable);
}

void RpcConnection::closeIfDone() {
  if (state_ != State::kEnded || moved_ > 0 || sendingForEvent_ > 0) return;
  if (sending_ && !sending_->Done()) {
    // Sent when the socket takes it; a thread that sends now comes back here.
    if (sending_->Blocked()) arm(kWritable);
    return;
  }
  pool_->Unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
  open_ = false;
  reading_.reset();
  sending_.reset();
  pool_->NoteFreed();
  if (Waiter* waiter = std::exchange(waiter_, nullptr)) {
    std::lock_guard wake(waiter->mu);
    waiter->closed = true;
    waiter->cv.notify_all();
  }
  // Another connection may take this object at once; it waits for the lock.
  FreeConnections::Process().Give(this);
}

}  // namespace cloudfunction::rpc
