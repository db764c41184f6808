// Running a function as the platform does, for the local host tool and the
// end-to-end tests: starting its executable on a loopback port, waiting
// until it accepts, telling how it ended, and stopping it. The calls
// themselves go through rpc::HostConnection (cloudfunction/rpc/host.h).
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
[[nodiscard]] std::pair<int, errors::Error> connectLoopback(uint16_t port);

// "SIGSEGV (segmentation violation)": the signal's name and what it means.
std::string describeSignal(int sig);

// A function executable started as the platform starts it: with
// "_LAMBDA_SERVER_PORT" and the other variables given, its standard output
// and error going where they are told, every signal at its default action
// and none blocked.
class FunctionProcess {
 public:
  struct Options {
    std::string executable;
    std::vector<std::string> args;  // after the executable's own name
    // Variables to set (name, value) or, with no value, to remove; the rest
    // of this process's environment is inherited.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    int stdinFd = -1;  // -1: inherited
    int stdoutFd = -1;
    int stderrFd = -1;
    long maxOpenFiles = 0;  // 0: inherited
    // A process group of its own, so that the terminal's Ctrl-C reaches
    // only the host, which then stops the function itself.
    bool ownProcessGroup = false;
    // Sent to the function when the thread that started it ends (0: none),
    // so that a host killed outright leaves no function behind.
    int parentDeathSignal = 0;
  };

  // Starts the executable. When it cannot be run, the error names it and
  // gives the system's reason ("cannot run the function executable ./fn:
  // no such file or directory") and no process is left.
  [[nodiscard]] static std::pair<std::unique_ptr<FunctionProcess>, errors::Error> Start(
      const Options& options);
  FunctionProcess(const FunctionProcess&) = delete;
  FunctionProcess& operator=(const FunctionProcess&) = delete;
  // Ends the process if it still runs.
  ~FunctionProcess();

  pid_t Pid() const { return pid_; }
  const std::string& Executable() const { return executable_; }

  // Connects to the port, retrying until the function accepts, it exits,
  // or the time is up.
  [[nodiscard]] std::pair<std::unique_ptr<rpc::HostConnection>, errors::Error> WaitAccepting(
      uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The exit status (or 128 + signal) once the process has ended, waiting
  // at most `timeout`; nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // How the process ended, once it has: "exited with status 3" or "died by
  // signal SIGSEGV (segmentation violation)"; empty while it runs.
  std::string Ending() const;
  // The signal that ended the process, 0 if none did or it still runs.
  int Signal() const { return signal_; }

  // The largest resident memory the process has had, in KiB: from
  // /proc while it runs, from the system's accounting once it has ended.
  std::optional<long> PeakMemoryKiB();
  // Starts the peak over from the present resident memory (the kernel's
  // high-water mark, through /proc/PID/clear_refs); false when the process
  // has ended or the kernel does not allow it.
  bool ResetPeakMemory();

  // Sends SIGTERM (by process id) and reaps the process; SIGKILL when it
  // has not ended after `grace`.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Sends SIGKILL and reaps the process.
  void Kill();

 private:
  FunctionProcess(pid_t pid, std::string executable)
      : pid_(pid), executable_(std::move(executable)) {}
  pid_t pid_;
  std::string executable_;
  std::optional<int> status_;
  int signal_ = 0;
  long peakKiB_ = 0;
  bool ownGroup_ = false;  // signals go to the whole group
};

// Describes an error report in a few lines: type, message, frames, and
// the exit hint.
std::string describeError(const cloudfunction::messages::InvokeResponse_Error& report);

}  // namespace cloudfunction::invoke
