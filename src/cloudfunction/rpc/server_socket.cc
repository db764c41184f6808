#include "cloudfunction/rpc/server_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace cloudfunction::rpc {
namespace {

// The port text as a number: empty is 0; digits after an optional "+" are
// the number; a "-" before digits makes it negative. Any other text is a
// service name (nullopt, with `isNumber` false).
std::optional<long> parsePortNumber(std::string_view text, bool& isNumber) {
  isNumber = false;
  if (text.empty()) {
    isNumber = true;
    return 0;
  }
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  isNumber = true;
  long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;  // out of range, however many digits follow
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::string formatAddress(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  // Appended in place: GCC 12 at -O3 warns (-Wrestrict, falsely) about the
  // chain of temporaries that "[" + ip + "]:" would build.
  std::string text = "[";
  text.append(ip).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
  return text;
}

// A file read line by line with plain system calls into a buffer on the
// stack: both files read at start-up are small, and a stdio stream would
// allocate its buffer and query the file first.
class LineReader {
 public:
  explicit LineReader(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool opened() const { return fd_ >= 0; }

  // The next line with its newline, cut to at most `max` bytes the way
  // fgets cuts it (the rest comes as the next line); empty at the end.
  std::string_view next(std::size_t max) {
    if (start_ == end_) {
      start_ = end_ = 0;
      if (!fill()) return {};
    }
    std::string_view line(buf_ + start_, end_ - start_);
    std::size_t newline = line.find('\n');
    // A line that runs past the buffered bytes: move it to the front and
    // read on until it ends, fills `max` or the file ends.
    while (newline == std::string_view::npos && line.size() < max && !eof_) {
      std::memmove(buf_, buf_ + start_, line.size());
      end_ = line.size();
      start_ = 0;
      if (!fill()) break;
      line = std::string_view(buf_, end_);
      newline = line.find('\n');
    }
    std::size_t size = newline == std::string_view::npos ? line.size() : newline + 1;
    size = std::min(size, max);
    start_ += size;
    return line.substr(0, size);
  }

 private:
  // Appends what one read gives; false at the end of the file or on failure.
  bool fill() {
    if (fd_ < 0 || eof_ || end_ == sizeof buf_) return false;
    for (;;) {
      ssize_t n = ::read(fd_, buf_ + end_, sizeof buf_ - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  bool eof_ = false;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  char buf_[4096];
};

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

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

std::pair<int, errors::Error> TcpListener::Accept(bool* transient) const {
  for (;;) {
    // The connection has the options already: it takes them from the
    // listening socket (listenTCP).
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return {fd, nullptr};
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return {-1, nullptr};
    if (transient != nullptr)
      *transient = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
    return {-1, socketError("accept", address_, "accept4", err)};
  }
}

int maxListenerBacklog() {
  constexpr int kDefault = 128;
  LineReader file("/proc/sys/net/core/somaxconn");
  if (!file.opened()) return kDefault;
  const std::string_view text = file.next(31);
  long value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 65535) value = 65535;
  }
  if (i == 0 || value == 0) return kDefault;
  return static_cast<int>(value);
}

std::optional<in_addr> hostsFileAddress(const char* path, std::string_view name) {
  LineReader file(path);
  if (!file.opened()) return std::nullopt;
  auto sameName = [&](std::string_view word) {
    if (word.size() != name.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(word[i])) !=
          std::tolower(static_cast<unsigned char>(name[i])))
        return false;
    return true;
  };
  std::optional<in_addr> found;
  // Lines are taken 1023 bytes at most and end at a NUL byte, as a
  // 1024-byte fgets buffer read as a C string takes them.
  for (std::string_view rest = file.next(1023); !found && !rest.empty(); rest = file.next(1023)) {
    rest = rest.substr(0, rest.find('\0'));
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    auto nextWord = [&]() {
      size_t start = rest.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) return std::string_view();
      size_t end = rest.find_first_of(" \t\r\n", start);
      std::string_view word = rest.substr(start, end == std::string_view::npos ? end : end - start);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      return word;
    };
    std::string address(nextWord());
    in_addr ip{};
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &ip) != 1) continue;
    for (std::string_view word = nextWord(); !word.empty(); word = nextWord())
      if (sameName(word)) {
        found = ip;
        break;
      }
  }
  return found;
}

std::pair<TcpListener, errors::Error> listenTCP(std::string_view address) {
  auto fail = [](std::string text) {
    return std::pair<TcpListener, errors::Error>{TcpListener(-1, ""), errors::New(std::move(text))};
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail("listen tcp: address " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon));
  std::string portText(address.substr(colon + 1));

  bool isNumber = false;
  std::optional<long> port = parsePortNumber(portText, isNumber);
  if (!port && isNumber) return fail("listen tcp: address " + portText + ": invalid port");
  if (!port) {
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(portText.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
        found == nullptr)
      return fail("listen tcp: address " + portText + ": unknown port");
    port = ntohs(static_cast<uint16_t>(found->s_port));
  }

  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto useIPv4 = [&](in_addr ip) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr = ip;
    addrLen = sizeof(sockaddr_in);
  };
  const bool isLocalhost = host == "localhost";
  // The hosts file answers for "localhost" wherever it names it; asking the
  // resolver instead reads its whole configuration first (about 25 system
  // calls before the socket exists).
  if (std::optional<in_addr> ip =
          isLocalhost ? hostsFileAddress("/etc/hosts", host) : std::nullopt) {
    useIPv4(*ip);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &found);
    if (rc == 0 && found == nullptr) rc = EAI_NONAME;  // success with no address is none
    if (rc != 0 && isLocalhost) {
      // Nothing resolves it (a bare image without a hosts file): the name
      // always means the loopback interface.
      in_addr loopback{};
      loopback.s_addr = htonl(INADDR_LOOPBACK);
      useIPv4(loopback);
    } else if (rc != 0) {
      std::string cause = rc == EAI_SYSTEM ? errnoText(errno) : lowerFirst(gai_strerror(rc));
      return fail("listen tcp: lookup " + host + ": " + cause);
    } else {
      const addrinfo* chosen = found;
      for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          chosen = a;
          break;
        }
      }
      addrLen = chosen->ai_addrlen;
      std::memcpy(&addr, chosen->ai_addr, addrLen);
      freeaddrinfo(found);
    }
  }
  if (addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(*port));
  else
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(*port));
  std::string where = formatAddress(reinterpret_cast<sockaddr*>(&addr));

  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {TcpListener(-1, ""), socketError("listen", where, "socket", errno)};
  TcpListener listener(fd, where);
  // Set once here rather than on every accepted connection: a connection
  // takes no-delay and keep-alive with its timings from the socket that
  // accepted it, which saves four system calls per connection.
  setConnectionOptions(fd);
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return {TcpListener(-1, ""), socketError("listen", where, "setsockopt", errno)};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
    return {TcpListener(-1, ""), socketError("listen", where, "bind", errno)};
  if (::listen(fd, maxListenerBacklog()) != 0)
    return {TcpListener(-1, ""), socketError("listen", where, "listen", errno)};
  // With port 0 the system chose the port; accept failures name the real one.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (*port == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0)
    where = formatAddress(reinterpret_cast<sockaddr*>(&bound));
  return {TcpListener(listener.release(), where), nullptr};
}

}  // namespace cloudfunction::rpc
