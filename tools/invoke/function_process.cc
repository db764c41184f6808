#include "function_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cloudfunction/text/format.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace rpc = cloudfunction::rpc;
namespace text = cloudfunction::text;

extern char** environ;

namespace cloudfunction::invoke {
namespace {

errors::Error systemFailure(std::string_view what, int err) {
  return errors::New(std::string(what) + ": " + std::strerror(err));
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::pair<int, errors::Error> connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, systemFailure("socket", errno)};
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return {-1, systemFailure("connect 127.0.0.1:" + std::to_string(port), err)};
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {fd, nullptr};
}

std::pair<std::unique_ptr<FunctionProcess>, errors::Error> FunctionProcess::Start(
    const Options& options) {
  // Everything the child needs is built before fork: after it, only calls
  // that are safe in a child of a threaded process are made.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : options.env) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : options.env)
    if (value) env.push_back(key + "=" + *value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = options.executable;
  std::vector<std::string> args = options.args;
  std::vector<char*> argv{exe.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return {nullptr, systemFailure("fork", errno)};
  if (pid == 0) {
    if (options.stdoutFd >= 0) ::dup2(options.stdoutFd, 1);
    if (options.stderrFd >= 0) ::dup2(options.stderrFd, 2);
    // The function gets standard input, output and error only, whatever
    // this process has open.
    if (::close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (options.maxOpenFiles > 0) {
      rlimit limit{static_cast<rlim_t>(options.maxOpenFiles),
                   static_cast<rlim_t>(options.maxOpenFiles)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    static const char kFailed[] = "invoke: cannot run the function executable\n";
    [[maybe_unused]] ssize_t n = ::write(2, kFailed, sizeof kFailed - 1);
    ::_exit(127);
  }
  return {std::unique_ptr<FunctionProcess>(new FunctionProcess(pid)), nullptr};
}

FunctionProcess::~FunctionProcess() { Stop(); }

std::pair<std::unique_ptr<rpc::HostConnection>, errors::Error> FunctionProcess::WaitAccepting(
    uint16_t port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto [fd, err] = connectLoopback(port);
    if (!err) return {std::make_unique<rpc::HostConnection>(fd), nullptr};
    if (std::optional<int> status = Wait(std::chrono::milliseconds(0)))
      return {nullptr, errors::New(text::Sprintf(
                           "the function exited with status %d before accepting", *status))};
    if (std::chrono::steady_clock::now() >= until)
      return {nullptr,
              errors::New("the function did not accept connections in time: " + err->Error())};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> FunctionProcess::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (got < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

void FunctionProcess::Stop() {
  if (status_) return;
  ::kill(pid_, SIGTERM);
  if (!Wait(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

std::string describeError(const cloudfunction::messages::InvokeResponse_Error& report) {
  std::string out = "error: " + report.Message + "\n";
  out += "type: " + report.Type + "\n";
  if (!report.StackTrace.empty()) {
    out += "stack trace:\n";
    for (const auto& frame : report.StackTrace) {
      if (!frame) continue;
      out += text::Sprintf("  %s\n      %s:%d\n", frame->Label, frame->Path, frame->Line);
    }
  }
  if (report.ShouldExit) out += "should exit: true\n";
  return out;
}

}  // namespace cloudfunction::invoke
