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
#include <string_view>
#include <utility>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/function.h"
#include "cloudfunction/handler.h"
#include "cloudfunction/rpc/server_socket.h"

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

// Opens the listening socket for "HOST:PORT" by the start-up rules: the
// host's first IPv4 address (or its first address when it has none); an
// empty port is 0, digits after an optional "+" are the port number
// (0 to 65535), any other text is looked up as a service name; the local
// address may be reused and the backlog is the system's maximum. Failures
// read "listen tcp[ IP:PORT]: CAUSE".
std::pair<rpc::TcpListener, errors::Error> listenTCP(std::string_view address);

// The backlog for listening sockets: the first number in
// /proc/sys/net/core/somaxconn, at most 65535, 128 when unreadable.
int maxListenerBacklog();

}  // namespace cloudfunction
