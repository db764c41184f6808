#include "cloudfunction/rpc/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cloudfunction/rpc/server.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction::rpc {

namespace {
// How often the watcher looks; a call still running after one whole tick
// has its connection's reading handed on.
constexpr auto kTick = kQuickCall;
// After this many ticks without a call anywhere, the watcher sleeps until
// the next call begins.
constexpr int kIdleTicks = 200;
}  // namespace

// The one thread that hands the reading of a connection to a pool thread
// when the call its reading thread runs goes on for more than a tick. It
// ticks only while calls come; then it sleeps, and the next inline call
// wakes it. Connections are in its set for their whole life.
class CallWatcher {
 public:
  static CallWatcher& Process() {
    // Never destroyed: connections may still be served while the process
    // exits.
    static CallWatcher* watcher = new CallWatcher();
    return *watcher;
  }

  void Add(RpcConnection* conn) {
    std::lock_guard lock(mu_);
    conns_.insert(conn);
  }
  // Starts the watcher's thread once. Called after the first connection's
  // reading has been started, so that a function's first answer does not
  // wait for it; a call begun before it runs is seen at its first look.
  void Start() {
    std::lock_guard lock(mu_);
    if (started_) return;
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      // No thread to be had now: the next connection tries again.
    }
  }
  void Remove(RpcConnection* conn) {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
  }

  // Called after an inline call is published: wakes the watcher if it
  // sleeps. The store of the call's state and this load, against the
  // watcher's store of asleep_ and its last look, keep a call from going
  // unwatched.
  void CallBegun() {
    if (asleep_.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(mu_);
      asleep_.store(false, std::memory_order_seq_cst);
      wake_.notify_one();
    }
  }

 private:
  void run() {
    std::vector<RpcConnection*> takeOver;
    int idle = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      if (idle >= kIdleTicks) {
        asleep_.store(true, std::memory_order_seq_cst);
        if (!look(takeOver)) {
          wake_.wait(lock, [this] { return !asleep_.load(std::memory_order_seq_cst); });
        }
        asleep_.store(false, std::memory_order_seq_cst);
        idle = 0;
      }
      lock.unlock();
      for (RpcConnection* conn : takeOver) conn->pool_.Submit(conn);
      takeOver.clear();
      std::this_thread::sleep_for(kTick);
      lock.lock();
      idle = look(takeOver) ? 0 : idle + 1;
    }
  }

  // One look at every connection, under mu_: collects the connections
  // whose call has run since the last look, taking their reading over.
  // True if any call began or ran since the last look.
  bool look(std::vector<RpcConnection*>& takeOver) {
    bool busy = false;
    for (RpcConnection* conn : conns_) {
      uint64_t now = conn->reading_.load(std::memory_order_seq_cst);
      uint64_t state = now & RpcConnection::kStateBits;
      if (state == RpcConnection::kInCall) busy = true;
      if (now != conn->watched_) {
        busy = busy || (now >> 2) != (conn->watched_ >> 2);
        conn->watched_ = now;
        continue;
      }
      // The same call as a tick ago, still running.
      if (state != RpcConnection::kInCall) continue;
      uint64_t taken = (now & ~uint64_t{RpcConnection::kStateBits}) | RpcConnection::kTakenOver;
      if (conn->reading_.compare_exchange_strong(now, taken, std::memory_order_acq_rel)) {
        conn->watched_ = taken;
        conn->slowCalls_.store(true, std::memory_order_relaxed);
        takeOver.push_back(conn);
      }
    }
    return busy;
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_set<RpcConnection*> conns_;
  bool started_ = false;
  std::atomic<bool> asleep_{false};
};

RpcConnection::RpcConnection(const RpcServer& server, int fd, CallPool& pool, uint64_t maxBody)
    : server_(server),
      pool_(pool),
      fd_(fd),
      source_(fd),
      reader_(source_),
      decoder_(reader_),
      sink_(fd),
      writer_(sink_),
      encoder_(writer_, WireRegistry::Process(), maxBody) {}

RpcConnection::~RpcConnection() = default;

void RpcConnection::Spawn(const RpcServer& server, int fd) {
  auto* conn = new RpcConnection(server, fd);
  conn->selfOwned_ = true;
  CallWatcher::Process().Add(conn);
  conn->pool_.Submit(conn);
  CallWatcher::Process().Start();
}

void RpcConnection::PrepareServing() {
  // The watcher's thread is started after the first connection has been
  // handed to this one (Spawn), so that only one thread is created before
  // the first accept.
  CallPool::Default().StartSpare();
}

void RpcConnection::Serve() {
  CallWatcher::Process().Add(this);
  CallWatcher::Process().Start();
  readLoop();
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [this] { return done_; });
}

void RpcConnection::Run() {
  // Taken over by the watcher, or the first read of a spawned connection.
  reading_.store(reading_.load(std::memory_order_acquire) & ~uint64_t{kStateBits},
                 std::memory_order_relaxed);
  readLoop();
}

void RpcConnection::readLoop() {
  for (;;) {
    waitForRoom();
    Request header;
    try {
      if (decoder_.Decode(header)) break;
    } catch (const std::bad_alloc&) {
      CloseOutOfMemory();
      break;
    }
    const void* service = nullptr;
    std::string error;
    const MethodEntry* method = server_.Lookup(header.ServiceMethod, service, error);
    if (method == nullptr) {
      // The argument of a rejected request; its failure does not matter.
      static_cast<void>(decoder_.Decode());
      WriteResponse(header, error, EmptyRecord{});
      continue;
    }
    if (method->Dispatch(*this, service, header)) return;
  }
  finish();
}

uint64_t RpcConnection::BeginInlineCall() {
  {
    std::lock_guard lock(countMu_);
    ++inFlight_;
    calls_.fetch_add(1, std::memory_order_seq_cst);
  }
  // Only the thread that holds the reading changes the count.
  uint64_t calls = (reading_.load(std::memory_order_relaxed) >> 2) + 1;
  uint64_t token = calls << 2 | kInCall;
  reading_.store(token, std::memory_order_seq_cst);
  CallWatcher::Process().CallBegun();
  return token;
}

bool RpcConnection::EndInlineCall(uint64_t token) {
  bool kept = reading_.compare_exchange_strong(token, token & ~uint64_t{kStateBits},
                                               std::memory_order_acq_rel);
  // A call that the watcher had to take the reading from was not quick.
  EndCall(kept);
  return kept;
}

void RpcConnection::StartCall(PoolTask* call) {
  {
    std::lock_guard lock(countMu_);
    ++inFlight_;
    calls_.fetch_add(1, std::memory_order_seq_cst);
  }
  pool_.Submit(call);
}

void RpcConnection::EndCall(bool quick) {
  if (quick) slowCalls_.store(false, std::memory_order_relaxed);
  std::lock_guard lock(countMu_);
  // Notified under the lock: the reader may destroy the connection as soon
  // as the lock is released.
  calls_.fetch_sub(1, std::memory_order_seq_cst);
  wakeReader();
  if (--inFlight_ == 0 && draining_) drained_.notify_all();
}

void RpcConnection::finish() {
  {
    std::unique_lock lock(countMu_);
    draining_ = true;
    drained_.wait(lock, [this] { return inFlight_ == 0; });
  }
  CallWatcher::Process().Remove(this);
  ::close(fd_);
  if (selfOwned_) {
    delete this;
    return;
  }
  std::lock_guard lock(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void RpcConnection::responseDone() {
  pending_.fetch_sub(1, std::memory_order_seq_cst);
  wakeReader();
}

void RpcConnection::wakeReader() {
  // The counters and the reader's flag are all sequentially consistent:
  // either this sees the flag and wakes the reader under its lock, or the
  // reader, which sets the flag before it looks, sees the new count.
  if (readerWaits_.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(roomMu_);
    room_.notify_all();
  }
}

void RpcConnection::waitForRoom() {
  auto room = [this] {
    return pending_.load(std::memory_order_seq_cst) == 0 ||
           calls_.load(std::memory_order_seq_cst) < kMaxCallsWhileWriting;
  };
  if (room()) return;
  std::unique_lock lock(roomMu_);
  readerWaits_.store(true, std::memory_order_seq_cst);
  room_.wait(lock, room);
  readerWaits_.store(false, std::memory_order_seq_cst);
}

void RpcConnection::CloseOutOfMemory() {
  text::log::Output("rpc: out of memory reading a request: connection closed");
  // The next read sees the end of the input; calls in flight still answer.
  std::lock_guard lock(sendMu_);
  shutDownOnce();
}

void RpcConnection::shutDownOnce() {
  // Shutting the socket down (rather than closing it) wakes the reading
  // thread, whose next read then ends the loop; the descriptor itself is
  // released once, when the connection finishes.
  if (shutDown_) return;
  ::shutdown(fd_, SHUT_RDWR);
  shutDown_ = true;
}

void RpcConnection::encodeFailed(const errors::Error& err, std::string_view what) {
  // A failure of the connection itself is kept by the writer and is not
  // reported; only the encoder's own refusals are.
  if (writer_.Err()) return;
  if (writer_.Flush()) return;
  std::string_view word = WireErrorPrefix.substr(0, WireErrorPrefix.find(':'));
  text::log::Output(text::Sprintf("rpc: %s error encoding %s: %s", word, what, err));
  shutDownOnce();
}

}  // namespace cloudfunction::rpc
