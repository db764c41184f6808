#include "cloudfunction/entry.h"

#include <memory>
#include <string>
#include <utility>

#include "cloudfunction/crash_signals.h"
#include "cloudfunction/environment/environment.h"
#include "cloudfunction/function_service.h"
#include "cloudfunction/rpc/server.h"
#include "cloudfunction/rpc/server_socket.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction {

void StartHandler(std::shared_ptr<const Handler> handler) {
  // The socket first: the host's connection can then be on its way while
  // the rest is set up, none of which it waits for until the first call.
  std::string port = environment::Get("_LAMBDA_SERVER_PORT").value_or("");
  auto [listener, err] = rpc::listenTCP("localhost:" + port);
  if (err) text::log::Fatal(err->Error());
  InstallCrashHandlers();
  auto function = std::make_shared<const Function>(std::move(handler));
  if (rpc::DefaultServer().Register(function))
    text::log::Fatal("failed to register handler function");
  rpc::DefaultServer().Accept(listener);
  text::log::Fatal("accept should not have returned");
}

}  // namespace cloudfunction
