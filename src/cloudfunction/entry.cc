#include "cloudfunction/entry.h"

#include <memory>
#include <string>
#include <utility>

#include "cloudfunction/crash_signals.h"
#include "cloudfunction/environment/environment.h"
#include "cloudfunction/function_service.h"
#include "cloudfunction/rpc/call_pool.h"
#include "cloudfunction/rpc/server.h"
#include "cloudfunction/rpc/server_socket.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction {

void StartHandler(std::shared_ptr<const Handler> handler) {
  InstallCrashHandlers();
  // Every thread that reads requests or runs calls reports its faults, a
  // stack overflow included.
  rpc::CallPool::SetThreadStartHook(EnsureCrashStack);
  std::string port = environment::Get("_LAMBDA_SERVER_PORT").value_or("");
  auto [listener, err] = rpc::listenTCP("localhost:" + port);
  if (err) text::log::Fatal(err->Error());
  auto function = std::make_shared<const Function>(std::move(handler));
  if (rpc::DefaultServer().Register(function))
    text::log::Fatal("failed to register handler function");
  rpc::DefaultServer().Accept(listener);
  text::log::Fatal("accept should not have returned");
}

}  // namespace cloudfunction
