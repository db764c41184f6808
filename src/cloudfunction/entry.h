// Start-up: the runtime's entry, called from the function program's main.
//
// Start wraps the user's handler with the adapter and hands it to
// StartHandler, which listens on the loopback port named by
// "_LAMBDA_SERVER_PORT", registers the one Function with the process-wide
// RpcServer and accepts connections for the rest of the process. Every
// failure of start-up is one log line on standard error and exit status 1.
// Nothing is printed when the server is ready.
#pragma once

#include <memory>
#include <utility>

#include "cloudfunction/function.h"
#include "cloudfunction/handler.h"

namespace cloudfunction {

// Serves `handler` for the rest of the process; never returns.
[[noreturn]] void StartHandler(std::shared_ptr<const Handler> handler);

// Wraps the handler, whatever its shape, and serves it; never returns. A
// rejected shape still starts the server, and every Invoke reports the
// rejection.
template <class H>
[[noreturn]] void Start(H&& handler) {
  StartHandler(newHandler(std::forward<H>(handler)));
}

}  // namespace cloudfunction
