#include "cloudfunction/rpc/server.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cloudfunction/rpc/call_pool.h"
#include "cloudfunction/rpc/connection.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction::rpc {

RpcServer& DefaultServer() {
  // Never destroyed: connections may still be served while the process
  // exits.
  static RpcServer* server = new RpcServer();
  return *server;
}

namespace {
// Creates the process-wide server before main runs.
[[maybe_unused]] const RpcServer& defaultServerAtStart = DefaultServer();

// The pauses between accepts while descriptors, buffers or memory are short.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);
constexpr auto kShortageLogInterval = std::chrono::minutes(1);
}  // namespace

std::unique_ptr<Call> RpcServer::NewCall(std::string_view serviceMethod, std::string& error) const {
  const Named* named = lastFound_.load(std::memory_order_acquire);
  if (named == nullptr || named->serviceMethod != serviceMethod) {
    named = find(serviceMethod, error);
    if (named == nullptr) return nullptr;
    lastFound_.store(named, std::memory_order_release);
  }
  return named->entry->NewCall(named->service);
}

const RpcServer::Named* RpcServer::find(std::string_view serviceMethod, std::string& error) const {
  size_t dot = serviceMethod.rfind('.');
  if (dot == std::string_view::npos) {
    error = "rpc: service/method request ill-formed: ";
    error += serviceMethod;
    return nullptr;
  }
  auto found = services_.find(serviceMethod.substr(0, dot));
  if (found == services_.end()) {
    error = "rpc: can't find service ";
    error += serviceMethod;
    return nullptr;
  }
  auto method = found->second.methods.find(serviceMethod.substr(dot + 1));
  if (method == found->second.methods.end()) {
    error = "rpc: can't find method ";
    error += serviceMethod;
    return nullptr;
  }
  return &method->second;
}

namespace {

// Takes connections from the listening socket whenever the pool reports it
// readable, on whichever pool thread that is. There is no accepting thread:
// the thread woken by a new connection accepts it and, since the
// connection's readiness then comes to the first thread free to wait (the
// same one, at its next wait), usually reads its first request too. Never
// freed: an event may still be on its way after accepting has ended.
class Acceptor final : public PoolClient {
 public:
  Acceptor(const RpcServer& server, const TcpListener& listener, CallPool& pool)
      : server_(server), listener_(listener), pool_(pool) {}

  // Set once accepting has failed for good.
  const std::atomic<bool>& Ended() const { return ended_; }

  // Readiness may reach a second thread while one accepts: that one counts
  // it and leaves, and the accepting thread goes round once more, so no
  // connection that arrives meanwhile is missed and the pauses below have
  // one owner.
  void OnReady(uint32_t /*events*/) override {
    int seen = 1;
    if (wanted_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    for (;;) {
      if (!acceptWaiting()) return end();  // wanted_ stays set: nobody accepts again
      int before = wanted_.fetch_sub(seen, std::memory_order_acq_rel);
      if (before == seen) return;
      seen = before - seen;
    }
  }
  void OnHandOff() override {}  // never handed off

 private:
  // Accepts until no connection waits; false once accepting failed for
  // good (its line written).
  bool acceptWaiting() {
    for (;;) {
      bool transient = false;
      auto [fd, err] = listener_.Accept(&transient);
      if (!err && fd < 0) return true;  // none waiting
      if (!err) {
        pause_ = kFirstAcceptPause;
        RpcConnection::Spawn(server_, fd, pool_);
        continue;
      }
      if (!transient) {
        text::log::Output("rpc.Serve: accept:" + err->Error());
        return false;
      }
      // Out of descriptors (or buffers, or memory) for now: the connections
      // that are open go on being served, and one of them closing makes
      // room. While the table stays full each accept fails at once, so the
      // line is said at most once a minute. The pause counts as a call, so
      // that another thread is there to serve the open connections.
      auto now = std::chrono::steady_clock::now();
      if (!lastSaid_ || now - *lastSaid_ >= kShortageLogInterval) {
        text::log::Output("rpc.Serve: accept:" + err->Error() + "; retrying");
        lastSaid_ = now;
      }
      pool_.BeginCall();
      std::this_thread::sleep_for(pause_);
      pool_.EndCall();
      pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongestAcceptPause);
    }
  }

  void end() {
    pool_.Unwatch(listener_.Fd());
    ended_.store(true, std::memory_order_release);
    ended_.notify_all();
  }

  const RpcServer& server_;
  const TcpListener& listener_;
  CallPool& pool_;
  std::atomic<int> wanted_{0};
  std::atomic<bool> ended_{false};
  // Touched only by the thread that accepts.
  std::chrono::milliseconds pause_ = kFirstAcceptPause;
  std::optional<std::chrono::steady_clock::time_point> lastSaid_;
};

// Acceptors are never freed; they stay reachable here (so that leak
// checkers see them as kept, not lost).
Acceptor& keepForGood(std::unique_ptr<Acceptor> acceptor) {
  static auto* kept = new std::vector<std::unique_ptr<Acceptor>>();
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(std::move(acceptor));
  return *kept->back();
}

}  // namespace

void RpcServer::Accept(const TcpListener& listener) const {
  CallPool& pool = CallPool::Default();
  // The calling thread serves as the pool's first thread while events are
  // ready: it waits for the first connection, accepts it and reads and
  // answers its first requests, with no thread made and no other thread
  // woken first. It then leaves the pool to its threads and waits here.
  pool.Join();
  auto failed = [&](const char* call, int err) {
    text::log::Output("rpc.Serve: accept:" +
                      socketError("accept", listener.Address(), call, err)->Error());
    static const std::atomic<bool> leaveAtOnce{true};
    pool.ServeWhileReady(leaveAtOnce);  // counts the thread out again
  };
  if (::fcntl(listener.Fd(), F_SETFL, O_NONBLOCK) != 0) return failed("fcntl", errno);
  auto acceptor = std::make_unique<Acceptor>(*this, listener, pool);
  if (int err = pool.WatchListener(listener.Fd(), acceptor.get())) return failed("epoll_ctl", err);
  // Watched from here on: kept for good, since an event may still be on its
  // way after accepting has ended.
  Acceptor& watched = keepForGood(std::move(acceptor));
  pool.ServeWhileReady(watched.Ended());
  watched.Ended().wait(false, std::memory_order_acquire);
}

}  // namespace cloudfunction::rpc
