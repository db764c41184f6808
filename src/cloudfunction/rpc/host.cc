/*
 * Opens a loopback TCP connection and layers buffered wire encoding and decoding over its one
 * socket, which the object owns until its destructor closes it.
 */
#include "cloudfunction/rpc/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace cloudfunction::rpc {

errors::Error HostConnection::Dial(uint16_t port, std::unique_ptr<HostConnection>& out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return wire::SystemError(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Read before close, which may overwrite errno.
    errors::Error err = wire::SystemError(errno);
    ::close(fd);
    return err;
  }
  // Without this, a small call could wait in the kernel until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  out = std::make_unique<HostConnection>(fd);
  return nullptr;
}

HostConnection::HostConnection(int fd, wire::WireRegistry& registry)
    : fd_(fd),
      source_(fd),
      reader_(source_),
      decoder_(reader_, registry),
      sink_(fd),
      writer_(sink_),
      encoder_(writer_, registry) {}

// Nothing is flushed here, so calls left by Queue need Flush or CloseWrite first.
HostConnection::~HostConnection() { ::close(fd_); }

errors::Error HostConnection::CloseWrite() {
  // Buffered calls must go first, as SHUT_WR ends all writing; answers can still be read
  // afterwards.
  if (errors::Error err = writer_.Flush()) return err;
  if (::shutdown(fd_, SHUT_WR) < 0) return wire::SystemError(errno);
  return nullptr;
}

}  // namespace cloudfunction::rpc
