// Feeds arbitrary bytes, as a host's side of a connection, to an RpcConnection
// in this process that serves the greeter's handler over a socket pair, and
// checks what comes back against a model of dispatch:
//   - the connection ends by itself once the bytes have all arrived;
//   - its output is a well-formed stream of Response headers, each followed
//     by its body: the reply record on success, the empty record otherwise;
//   - every request header that can be read is answered exactly once, with
//     its ServiceMethod and Seq and the error text that the model expects
//     (a rejection, the argument's decoding failure, or none).
// The model (tests/fault/answers.h) reads the same bytes with the same calls
// that the reading loop makes, so it knows each header and each argument's
// fate. A broken property aborts, which libFuzzer reports as a finding.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "answers.h"
#include "cloudfunction/environment/environment.h"
#include "cloudfunction/function.h"
#include "cloudfunction/function_service.h"
#include "cloudfunction/handler.h"
#include "cloudfunction/rpc/connection.h"
#include "cloudfunction/rpc/server.h"
#include "cloudfunction/wire/wire_registry.h"
#include "greeter.h"

// The runtime's components, by their short names.
namespace environment = cloudfunction::environment;
namespace rpc = cloudfunction::rpc;
namespace wire = cloudfunction::wire;

extern char** environ;

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "connection_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

rpc::RpcServer& server() {
  static rpc::RpcServer* s = [] {
    auto* made = new rpc::RpcServer();
    auto function =
        std::make_shared<const cloudfunction::Function>(cloudfunction::newHandler(hello));
    if (made->Register(function)) broken("registering the greeter failed");
    return made;
  }();
  return *s;
}

// Writes `bytes` to the host's end and then ends that direction, while
// reading everything the server sends until it closes.
std::string exchange(int fd, const std::string& bytes) {
  std::string received;
  size_t sent = 0;
  bool writing = true;
  for (;;) {
    if (writing && sent == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      broken("poll failed");
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return received;
      if (n > 0) received.append(buf, static_cast<size_t>(n));
    }
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // The server may stop reading (an unreadable header) and close first.
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
    }
  }
}

// Invocations write their environment into the process and never take it
// out; put the starting environment back between inputs so that the
// environment stays small and each input starts from the same state.
std::vector<std::string>& startingEnvironment() {
  static auto* saved = new std::vector<std::string>();
  return *saved;
}

void restoreEnvironment() {
  std::unique_lock lock(environment::lock());
  size_t count = 0;
  bool same = true;
  for (char** e = environ; e && *e; ++e, ++count) {
    if (count >= startingEnvironment().size() || startingEnvironment()[count] != *e) same = false;
  }
  if (same && count == startingEnvironment().size()) return;
  ::clearenv();
  for (const std::string& entry : startingEnvironment()) {
    size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The greeter prints two lines per invocation.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, 1);
    ::close(devnull);
  }
  for (char** e = environ; e && *e; ++e) startingEnvironment().emplace_back(*e);
  // Every type the server writes, registered up front, so that the ids
  // that failure texts describe are the same for every input.
  answers::ResolveServerTypes(wire::WireRegistry::Process());
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) broken("socketpair failed");
  std::string received;
  std::thread host([&] { received = exchange(fds[1], bytes); });
  rpc::RpcConnection::Serve(server(), fds[0]);  // closes fds[0]
  host.join();
  ::close(fds[1]);
  restoreEnvironment();

  // The server and this model share the process's registry.
  std::vector<answers::Answer> owed = answers::Owed(bytes, wire::WireRegistry::Process());
  std::string problem;
  std::vector<answers::Answer> sent = answers::Sent(received, problem);
  if (!problem.empty()) broken("malformed reply stream:", problem);
  // Replies go out in order of completion.
  std::sort(owed.begin(), owed.end());
  std::sort(sent.begin(), sent.end());
  if (owed != sent) {
    std::string detail =
        "\nowed:\n" + answers::Describe(owed) + "sent:\n" + answers::Describe(sent);
    broken("the answers do not match the calls:", detail);
  }
  return 0;
}
