#include "cloudfunction/rpc/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <new>
#include <vector>

#include "cloudfunction/rpc/crash_reply.h"
#include "cloudfunction/rpc/server.h"
#include "cloudfunction/text/format.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction::rpc {

namespace {

constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;  // or failed: the send finds out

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

struct RpcConnection::Reading {
  explicit Reading(int fd) : source(fd), reader(source), decoder(reader) {}
  wire::SocketSource source;
  wire::BufferedReader reader;
  wire::WireDecoder decoder;
  // The request being read: its header once read, and its call (null for a
  // request that names no method; `rejection` is then the reply's error).
  bool haveHeader = false;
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
  void Respond(std::string_view error, const wire::schema::Type& type, const void* body) override {
    // A call that a native fault's report has answered sends nothing more.
    if (inFlight_ != nullptr && !inFlight_->BeginResponse()) return;
    conn_.respond(header_, error, type, body);
    if (inFlight_ != nullptr) inFlight_->EndResponse();
  }

 private:
  RpcConnection& conn_;
  Request& header_;
  const CrashReplyScope* inFlight_ = nullptr;
};

RpcConnection::RpcConnection() = default;
RpcConnection::~RpcConnection() = default;

RpcConnection* RpcConnection::take() {
  if (RpcConnection* reused = FreeConnections::Process().Take()) return reused;
  return new RpcConnection();
}

void RpcConnection::Spawn(const RpcServer& server, int fd, CallPool& pool, uint64_t maxBody) {
  take()->open(server, fd, pool, maxBody, nullptr);
}

void RpcConnection::Serve(const RpcServer& server, int fd, CallPool& pool, uint64_t maxBody) {
  Waiter waiter;
  take()->open(server, fd, pool, maxBody, &waiter);
  std::unique_lock lock(waiter.mu);
  waiter.cv.wait(lock, [&] { return waiter.closed; });
}

void RpcConnection::open(const RpcServer& server, int fd, CallPool& pool, uint64_t maxBody,
                         Waiter* waiter) {
  MutexLock lock(mu_);
  server_ = &server;
  pool_ = &pool;
  fd_ = fd;
  waiter_ = waiter;
  ++tag_;
  open_ = true;
  notified_ = false;
  peerEnded_ = false;
  offered_ = false;
  handOffQueued_ = false;
  inFlight_ = 0;
  state_ = ReadState::kIdle;
  try {
    reading_ = std::make_unique<Reading>(fd);
    sending_ = std::make_unique<SendQueue>(fd, maxBody);
  } catch (const std::bad_alloc&) {
    text::log::Output("rpc: out of memory accepting a connection: connection closed");
    state_ = ReadState::kEnded;
    closeIfDone();
    return;
  }
  // From here a pool thread may report the socket; it waits for the lock.
  if (int err = pool.Watch(fd, this, tag_)) {
    text::log::Output("rpc: cannot watch a connection: " + wire::SystemError(err)->Error() +
                      ": connection closed");
    state_ = ReadState::kEnded;
    closeIfDone();
  }
}

void RpcConnection::OnReady(uint32_t events, uint16_t tag) {
  {
    MutexLock lock(mu_);
    if (!open_ || tag != tag_) return;  // an event for an earlier use of this object
    if ((events & kWritable) != 0 && sending_->Unsent() > 0) sending_->Writable();
    bool reading = resumeReading();
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peerEnded_ = true;
    if ((events & kReadable) != 0) {
      if (state_ == ReadState::kIdle) {
        state_ = ReadState::kReading;
        reading = true;
      } else if (state_ != ReadState::kEnded) {
        // Read by the thread that holds the reading, or once the replies
        // of a paused connection have gone.
        notified_ = true;
      }
    }
    if (!reading) {
      closeIfDone();
      return;
    }
  }
#ifndef NDEBUG
  readingThread_ = std::this_thread::get_id();
#endif
  readRequests();
}

void RpcConnection::OnHandOff() {
  {
    MutexLock lock(mu_);
    handOffQueued_ = false;
    if (!offered_) {
      // Taken back by the thread that offered it.
      closeIfDone();
      return;
    }
    offered_ = false;
  }
#ifndef NDEBUG
  readingThread_ = std::this_thread::get_id();
#endif
  readRequests();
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
        if (pauseForRoom()) return;
        err = r.decoder.Decode(r.header);
        if (err == wire::ErrWouldBlock()) {
          if (putReadingDown()) return;
          continue;
        }
        // A header that cannot be read ends the input.
        if (err) return endInput();
        r.haveHeader = true;
        const void* service = nullptr;
        r.rejection.clear();
        const MethodEntry* method = server_->Lookup(r.header.ServiceMethod, service, r.rejection);
        if (method != nullptr) r.call = method->NewCall(service);
      }
      // The argument of a rejected request is read and thrown away; its
      // failure does not matter.
      err = r.call ? r.call->ReadArgument(r.decoder) : r.decoder.Decode();
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
    if (err == wire::ErrWouldBlock()) {
      if (putReadingDown()) return;
      continue;
    }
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
    passReadingOn(r.reader.buffered() > 0 || r.source.LastReadFilled());
    // From here the reading side belongs to whichever thread holds the
    // reading next; this thread has the call.
    CallPool& pool = *pool_;
    const bool mayWait = call->MayWait();
    if (mayWait) pool.BeginCall();
    CallResponder to(*this, header);
    if (call->AnswersFaults()) {
      // A native fault while the call runs answers it with a crash report;
      // one in another call, with a report that the process is ending.
      CrashReplyScope inFlight({fd_, *sending_}, header.ServiceMethod, header.Seq);
      to.InFlightAs(inFlight);
      call->Run(to);
    } else {
      call->Run(to);
    }
    call.reset();
    if (mayWait) pool.EndCall();
    if (!callEnded()) return;
#ifndef NDEBUG
    readingThread_ = std::this_thread::get_id();
#endif
  }
}

bool RpcConnection::pauseForRoom() {
  MutexLock lock(mu_);
  if (inFlight_ < kMaxCallsPerConnection && sending_->Unsent() <= kMaxUnwrittenBytes) return false;
  // A call's end or the replies' going resumes the reading (resumeReading).
  state_ = ReadState::kPaused;
  return true;
}

bool RpcConnection::putReadingDown() {
  MutexLock lock(mu_);
  if (notified_) {
    // Bytes arrived since the socket was found empty: read them first.
    notified_ = false;
    return false;
  }
  state_ = ReadState::kIdle;
  return true;
}

void RpcConnection::passReadingOn(bool moreBuffered) {
  bool handOff = false;
  {
    MutexLock lock(mu_);
    ++inFlight_;
    // A readiness reported meanwhile stays noted until a read has found the
    // socket empty (putReadingDown): the bytes it announced may still be in
    // the socket behind what is buffered.
    if (moreBuffered || notified_ || peerEnded_) {
      // Still kReading, held by whoever takes the offer.
      offered_ = true;
      handOff = !handOffQueued_;
      handOffQueued_ = true;
    } else {
      state_ = ReadState::kIdle;
    }
  }
  if (handOff) pool_->HandOff(this);
}

void RpcConnection::endInput() {
  MutexLock lock(mu_);
  state_ = ReadState::kEnded;
  closeIfDone();
}

void RpcConnection::outOfMemory() {
  text::log::Output("rpc: out of memory reading a request: connection closed");
  // Calls in flight still answer; nothing more is read.
  sending_->ShutDownAfterSending();
  endInput();
}

bool RpcConnection::callEnded() {
  MutexLock lock(mu_);
  --inFlight_;
  if (offered_) {
    offered_ = false;
    return true;
  }
  if (resumeReading()) return true;
  closeIfDone();
  return false;
}

void RpcConnection::respond(Request& header, std::string_view error, const wire::schema::Type& type,
                            const void* body) {
  Response response;
  response.ServiceMethod = std::move(header.ServiceMethod);
  response.Seq = header.Seq;
  response.Error = error;
  // A failure of the socket is kept by the writing side; the reading side
  // sees the connection end. Only the encoder's own refusals are told.
  std::string_view failed;
  if (errors::Error err = sending_->Send(response, type, body, failed)) {
    std::string_view word = wire::WireErrorPrefix.substr(0, wire::WireErrorPrefix.find(':'));
    text::log::Output(text::Sprintf("rpc: %s error encoding %s: %s", word, failed, err));
    sending_->ShutDownAfterSending();
  }
}

bool RpcConnection::resumeReading() {
  if (state_ != ReadState::kPaused || inFlight_ >= kMaxCallsPerConnection ||
      sending_->Unsent() > kMaxUnwrittenBytes / 2)
    return false;
  state_ = ReadState::kReading;
  return true;
}

void RpcConnection::closeIfDone() {
  // A hand-off on its way through the pool must find the object as it was.
  if (state_ != ReadState::kEnded || inFlight_ > 0 || handOffQueued_) return;
  if (sending_ && !sending_->Done()) return;  // sent when the socket takes it
  pool_->Unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
  open_ = false;
  ++tag_;
  reading_.reset();
  sending_.reset();
  if (Waiter* waiter = std::exchange(waiter_, nullptr)) {
    std::lock_guard wake(waiter->mu);
    waiter->closed = true;
    waiter->cv.notify_all();
  }
  // Another connection may take this object at once; it waits for the lock.
  FreeConnections::Process().Give(this);
}

}  // namespace cloudfunction::rpc
