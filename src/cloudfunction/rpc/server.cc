#include "cloudfunction/rpc/server.h"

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
  for (;;) {
    auto [fd, err] = listener.Accept();
    if (err) {
      text::log::Output("rpc.Serve: accept:" + err->Error());
      return;
    }
    RpcConnection::Spawn(*this, fd);
  }
}

}  // namespace cloudfunction::rpc
