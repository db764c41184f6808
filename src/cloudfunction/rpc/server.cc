#include "cloudfunction/rpc/server.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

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

const MethodEntry* RpcServer::Lookup(std::string_view serviceMethod, const void*& service,
                                     std::string& error) const {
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
  service = found->second.object.get();
  return method->second.get();
}

void RpcServer::Accept(const TcpListener& listener) const {
  RpcConnection::PrepareServing();
  auto pause = kFirstAcceptPause;
  std::optional<std::chrono::steady_clock::time_point> lastSaid;
  for (;;) {
    bool transient = false;
    auto [fd, err] = listener.Accept(&transient);
    if (err && !transient) {
      text::log::Output("rpc.Serve: accept:" + err->Error());
      return;
    }
    if (err) {
      // Out of descriptors (or buffers, or memory) for now: the connections
      // that are open go on being served, and one of them closing makes
      // room. While the table stays full each accept fails at once, so the
      // line is said at most once a minute.
      auto now = std::chrono::steady_clock::now();
      if (!lastSaid || now - *lastSaid >= kShortageLogInterval) {
        text::log::Output("rpc.Serve: accept:" + err->Error() + "; retrying");
        lastSaid = now;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestAcceptPause);
      continue;
    }
    pause = kFirstAcceptPause;
    RpcConnection::Spawn(*this, fd);
  }
}

}  // namespace cloudfunction::rpc
