#include "cloudfunction/rpc/server_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace cloudfunction::rpc {

std::string errnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

errors::Error socketError(std::string_view op, std::string_view address, std::string_view call,
                          int err) {
  std::string text(op);
  text += " tcp";
  if (!address.empty()) {
    text += ' ';
    text += address;
  }
  text += ": ";
  text += call;
  text += ": ";
  text += errnoText(err);
  return errors::New(std::move(text));
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

void setConnectionOptions(int fd) {
  int on = 1;
  int seconds = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

std::pair<int, errors::Error> TcpListener::Accept() const {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      setConnectionOptions(fd);
      return {fd, nullptr};
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    return {-1, socketError("accept", address_, "accept4", err)};
  }
}

}  // namespace cloudfunction::rpc
