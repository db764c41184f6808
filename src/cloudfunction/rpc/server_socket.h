// The listening socket that the server accepts connections from, and the
// options that every accepted connection gets.
//
// Start-up (cloudfunction/entry) opens the socket with listenTCP and hands
// it to RpcServer::Accept, which takes connections from it.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloudfunction/errors/error.h"

namespace cloudfunction::rpc {

// A system error number as failure texts carry it: the system's
// description, starting in lower case ("address already in use").
std::string errnoText(int err);

// "OP tcp ADDRESS: CALL: TEXT" (ADDRESS left out when empty), the form of
// every failure of a listening socket.
errors::Error socketError(std::string_view op, std::string_view address, std::string_view call,
                          int err);

class TcpListener {
 public:
  // Takes ownership of a listening socket; address is its "IP:port".
  TcpListener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  TcpListener(TcpListener&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}
  ~TcpListener();

  int Fd() const { return fd_; }
  const std::string& Address() const { return address_; }
  // Gives up ownership of the socket.
  int release() { return std::exchange(fd_, -1); }

  // Waits for the next connection and returns its socket, which has
  // no-delay and keep-alive (15 s idle, 15 s between probes) from the
  // listening socket when listenTCP opened it. An interrupted wait
  // and a connection aborted before it was taken are retried; any other
  // failure is returned as "accept tcp ADDRESS: accept4: TEXT", with
  // `transient` (when given) telling whether it is a shortage that may
  // pass: of descriptors, buffers or memory. On a non-blocking socket,
  // returns -1 without an error when no connection waits.
  [[nodiscard]] std::pair<int, errors::Error> Accept(bool* transient = nullptr) const;

 private:
  int fd_;
  std::string address_;
};

// Sets no-delay and keep-alive (15 s idle, 15 s between probes) on a socket;
// failures are ignored. Set on a listening socket, they pass to every
// connection it accepts.
void setConnectionOptions(int fd);

// Opens the listening socket for "HOST:PORT" by the start-up rules: the
// host's first IPv4 address (or its first address when it has none); an
// empty port is 0, digits after an optional "+" are the port number
// (0 to 65535), any other text is looked up as a service name; the local
// address may be reused and the backlog is the system's maximum. Failures
// read "listen tcp[ IP:PORT]: CAUSE". "localhost" is read from /etc/hosts
// when that file names it (without the resolver's walk through its
// configuration), and is 127.0.0.1 when nothing resolves it at all.
[[nodiscard]] std::pair<TcpListener, errors::Error> listenTCP(std::string_view address);

// The first IPv4 address that the hosts file at `path` gives for `name`
// (names compared without regard to ASCII case), or nothing when the file
// is missing or names no IPv4 address for it.
std::optional<in_addr> hostsFileAddress(const char* path, std::string_view name);

// The backlog for listening sockets: the first number in
// /proc/sys/net/core/somaxconn, at most 65535, 128 when unreadable.
int maxListenerBacklog();

}  // namespace cloudfunction::rpc
