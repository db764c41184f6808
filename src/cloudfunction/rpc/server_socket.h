// The listening socket that the server accepts connections from, and the
// options that every accepted connection gets.
//
// Start-up (cloudfunction/entry) opens the socket and hands it over here;
// RpcServer::Accept takes connections from it.
#pragma once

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

  // Waits for the next connection and returns its socket with no-delay and
  // keep-alive (15 s idle, 15 s between probes) set. An interrupted wait
  // and a connection aborted before it was taken are retried; any other
  // failure is returned as "accept tcp ADDRESS: accept4: TEXT".
  std::pair<int, errors::Error> Accept() const;

 private:
  int fd_;
  std::string address_;
};

// Sets no-delay and keep-alive on a connected socket; failures are ignored.
void setConnectionOptions(int fd);

}  // namespace cloudfunction::rpc
