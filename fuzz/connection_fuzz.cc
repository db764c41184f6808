// Feeds arbitrary bytes, as a host's side of a connection, to an RpcConnection
// in this process that serves the greeter's handler over a socket pair, and
// checks what comes back against a model of dispatch:
//   - the connection ends by itself once the bytes have all arrived;
//   - its output is a well-formed stream of Response headers, each followed
//     by its body: the reply record on success, the empty record otherwise;
//   - every request header that can be read is answered exactly once, with
//     its ServiceMethod and Seq and the error text that the model expects
//     (a rejection, the argument's decoding failure, or none).
// The model reads the same bytes with the same calls that the reading loop
// makes, so it knows each header and each argument's fate. A broken
// property aborts, which libFuzzer reports as a finding.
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
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "cloudfunction/function.h"
#include "cloudfunction/function_service.h"
#include "cloudfunction/handler.h"
#include "cloudfunction/messages/messages.h"
#include "environment/environment.h"
#include "greeter.h"
#include "json/json.h"
#include "rpc/buffered_stream.h"
#include "rpc/connection.h"
#include "rpc/header.h"
#include "rpc/server.h"
#include "rpc/wire_decoder.h"
#include "rpc/wire_registry.h"

extern char** environ;

namespace {

namespace messages = cloudfunction::messages;

// One call as the host sees it: what it asked and the error text it gets.
using Answer = std::tuple<std::string, uint64_t, std::string>;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "connection_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

rpc::RpcServer& server() {
  static rpc::RpcServer* s = [] {
    auto* made = new rpc::RpcServer();
    auto function = std::make_shared<const cloudfunction::Function>(cloudfunction::newHandler(hello));
    if (made->Register(function)) broken("registering the greeter failed");
    return made;
  }();
  return *s;
}

// The answers the reading loop owes for `bytes`: it reads each header and
// then the argument (or throws the argument away for a method that does not
// exist) exactly as the connection does.
std::vector<Answer> expectedAnswers(const std::string& bytes) {
  std::vector<Answer> out;
  rpc::MemorySource source(bytes);
  rpc::BufferedReader reader(source);
  // Failure texts name the types that the process's registry holds.
  rpc::WireDecoder decoder(reader, rpc::WireRegistry::Process());
  for (;;) {
    rpc::Request header;
    if (decoder.Decode(header)) break;
    const std::string& sm = header.ServiceMethod;
    size_t dot = sm.rfind('.');
    std::string method = dot == std::string::npos ? "" : sm.substr(dot + 1);
    std::string error;
    if (dot == std::string::npos) {
      error = "rpc: service/method request ill-formed: " + sm;
    } else if (sm.substr(0, dot) != "Function") {
      error = "rpc: can't find service " + sm;
    } else if (method != "Ping" && method != "Invoke") {
      error = "rpc: can't find method " + sm;
    }
    if (!error.empty()) {
      decoder.Decode();  // the rejected request's argument
    } else if (method == "Ping") {
      messages::PingRequest arg;
      if (errors::Error err = decoder.Decode(arg)) error = err->Error();
    } else {
      messages::InvokeRequest arg;
      if (errors::Error err = decoder.Decode(arg)) error = err->Error();
    }
    out.emplace_back(sm, header.Seq, error);
  }
  return out;
}

// Reads the server's output as a host would.
std::vector<Answer> receivedAnswers(const std::string& bytes) {
  std::vector<Answer> out;
  rpc::WireRegistry registry;
  rpc::MemorySource source(bytes);
  rpc::BufferedReader reader(source);
  rpc::WireDecoder decoder(reader, registry);
  for (;;) {
    rpc::Response header;
    if (errors::Error err = decoder.Decode(header)) {
      if (err->Error() == "EOF" && source.remaining() == 0 && reader.buffered() == 0) break;
      broken("undecodable response header:", err->Error());
    }
    if (!header.Error.empty()) {
      if (errors::Error err = decoder.Decode()) broken("undecodable error body:", err->Error());
    } else if (header.ServiceMethod == "Function.Invoke") {
      messages::InvokeResponse reply;
      if (errors::Error err = decoder.Decode(reply)) broken("undecodable reply:", err->Error());
      if (reply.Error == nullptr) {
        std::string_view payload(reinterpret_cast<const char*>(reply.Payload.data()),
                                 reply.Payload.size());
        if (json::Valid(payload)) broken("reply payload is not JSON:", payload);
      }
    } else if (header.ServiceMethod == "Function.Ping") {
      messages::PingResponse reply;
      if (errors::Error err = decoder.Decode(reply)) broken("undecodable ping reply:", err->Error());
    } else {
      broken("success for a method that does not exist:", header.ServiceMethod);
    }
    out.emplace_back(header.ServiceMethod, header.Seq, header.Error);
  }
  return out;
}

std::string describe(const std::vector<Answer>& answers) {
  std::string out;
  for (const auto& [serviceMethod, seq, error] : answers)
    out += "  " + serviceMethod + " #" + std::to_string(seq) + " [" + error + "]\n";
  return out;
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
  rpc::WireRegistry& registry = rpc::WireRegistry::Process();
  registry.Resolve(rpc::schema::Of<rpc::Response>());
  registry.Resolve(rpc::schema::Of<messages::PingResponse>());
  registry.Resolve(rpc::schema::Of<messages::InvokeResponse>());
  registry.Resolve(rpc::schema::Of<rpc::EmptyRecord>());
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) broken("socketpair failed");
  std::string received;
  std::thread host([&] { received = exchange(fds[1], bytes); });
  {
    rpc::RpcConnection conn(server(), fds[0]);
    conn.Serve();  // closes fds[0]
  }
  host.join();
  ::close(fds[1]);
  restoreEnvironment();

  std::vector<Answer> expected = expectedAnswers(bytes);
  std::vector<Answer> got = receivedAnswers(received);
  // Replies go out in order of completion.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  if (expected != got) {
    std::string detail = "\nowed:\n" + describe(expected) + "sent:\n" + describe(got);
    broken("the answers do not match the calls:", detail);
  }
  return 0;
}
