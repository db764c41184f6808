// Running a function as the platform does, for the local host tool and the
// end-to-end tests: starting its executable on a loopback port, waiting
// until it accepts, and stopping it. The calls themselves go through
// rpc::HostConnection (cloudfunction/rpc/host.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/host.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace rpc = cloudfunction::rpc;

namespace cloudfunction::invoke {

// A loopback port that was free a moment ago.
uint16_t freeLoopbackPort();

// Connects to 127.0.0.1:port once; the socket has no-delay set.
std::pair<int, errors::Error> connectLoopback(uint16_t port);

// A function executable started as the platform starts it: with
// "_LAMBDA_SERVER_PORT" and the other variables given, its standard output
// and error going where they are told.
class FunctionProcess {
 public:
  struct Options {
    std::string executable;
    std::vector<std::string> args;  // after the executable's own name
    // Variables to set (name, value) or, with no value, to remove; the rest
    // of this process's environment is inherited.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    int stdoutFd = -1;  // -1: inherited
    int stderrFd = -1;
    long maxOpenFiles = 0;  // 0: inherited
  };

  static std::pair<std::unique_ptr<FunctionProcess>, errors::Error> Start(const Options& options);
  FunctionProcess(const FunctionProcess&) = delete;
  FunctionProcess& operator=(const FunctionProcess&) = delete;
  // Ends the process if it still runs.
  ~FunctionProcess();

  pid_t Pid() const { return pid_; }

  // Connects to the port, retrying until the function accepts, it exits,
  // or the time is up.
  std::pair<std::unique_ptr<rpc::HostConnection>, errors::Error> WaitAccepting(
      uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The exit status (or 128 + signal) once the process has ended, waiting
  // at most `timeout`; nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Sends SIGTERM (by process id) and reaps the process.
  void Stop();

 private:
  explicit FunctionProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

// Describes an error report in a few lines: type, message, frames, and
// the exit hint.
std::string describeError(const cloudfunction::messages::InvokeResponse_Error& report);

}  // namespace cloudfunction::invoke
