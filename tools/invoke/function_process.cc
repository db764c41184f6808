/*
 * Runs the function executable as a child process and follows it from fork to reaping. Start
 * prepares all the child needs, forks, and learns over a pipe whether execve worked; WaitAccepting
 * then retries a loopback connection until the function listens, ends or runs out of time. Wait is
 * the one place that reaps the child, and it records the status, signal and peak memory that
 * Ending and PeakMemoryKiB report. Once status_ is set the pid may belong to another process, so
 * the methods that signal it or open its /proc files check status_ first.
 */
#include "function_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "cloudfunction/text/format.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace rpc = cloudfunction::rpc;
namespace text = cloudfunction::text;

extern char** environ;

namespace cloudfunction::invoke {
namespace {

// The system's text for an error number, in lower case as the runtime's
// own system errors are ("no such file or directory").
std::string systemText(int err) {
  std::string out = std::strerror(err);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

errors::Error systemFailure(std::string_view what, int err) {
  return errors::New(std::string(what) + ": " + systemText(err));
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Where the child tells the parent why execve failed: a descriptor that
// closes on a successful exec.
constexpr int kExecErrorFd = 3;

}  // namespace

// Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. Closing the
// socket gives the port up again, so it is not reserved for the caller. The result is 0 when a
// step fails.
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
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return {-1, systemFailure("connect 127.0.0.1:" + std::to_string(port), err)};
  }
  // Sends small writes at once instead of holding them back to be merged, which would add delay to
  // short exchanges.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {fd, nullptr};
}

std::string describeSignal(int sig) {
  struct Known {
    int sig;
    const char* name;
    const char* meaning;
  };
  static constexpr Known kKnown[] = {
      {SIGSEGV, "SIGSEGV", "segmentation violation"},
      {SIGBUS, "SIGBUS", "bus error"},
      {SIGFPE, "SIGFPE", "arithmetic exception"},
      {SIGILL, "SIGILL", "illegal instruction"},
      {SIGABRT, "SIGABRT", "aborted"},
      {SIGTRAP, "SIGTRAP", "trace trap"},
      {SIGSYS, "SIGSYS", "bad system call"},
      {SIGKILL, "SIGKILL", "killed"},
      {SIGTERM, "SIGTERM", "terminated"},
      {SIGINT, "SIGINT", "interrupted"},
      {SIGQUIT, "SIGQUIT", "quit"},
      {SIGHUP, "SIGHUP", "hangup"},
      {SIGPIPE, "SIGPIPE", "broken pipe"},
      {SIGALRM, "SIGALRM", "alarm clock"},
      {SIGXCPU, "SIGXCPU", "CPU time limit exceeded"},
      {SIGXFSZ, "SIGXFSZ", "file size limit exceeded"},
      {SIGUSR1, "SIGUSR1", "user signal 1"},
      {SIGUSR2, "SIGUSR2", "user signal 2"},
  };
  for (const Known& k : kKnown)
    if (k.sig == sig) return std::string(k.name) + " (" + k.meaning + ")";
  // Signals outside the table get the C library's names. Where it has none, as for real-time
  // signals, the text is just the number, such as "signal 40".
  const char* abbrev = ::sigabbrev_np(sig);
  const char* description = ::sigdescr_np(sig);
  std::string name =
      abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
  if (description == nullptr) return name;
  std::string meaning = description;
  if (!meaning.empty())
    meaning[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(meaning[0])));
  return name + " (" + meaning + ")";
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
    // A variable named in the options is dropped from the inherited set even when its option has
    // no value; the loop below adds back only those with one. An option without a value thus
    // unsets the variable.
    for (const auto& [key, value] : options.env) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : options.env)
    if (value) env.push_back(key + "=" + *value);
  // Pointers are taken only once env is complete: growing the vector moves its strings, and a
  // short string's characters move with it.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = options.executable;
  std::vector<std::string> args = options.args;
  std::vector<char*> argv{exe.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (exe.empty())
    return {nullptr, errors::New("cannot run the function executable \"\": " + systemText(ENOENT))};

  // The exec error channel, above the descriptors the child rearranges.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {nullptr, systemFailure("pipe", errno)};
  int readEnd = pipeFds[0];
  int writeEnd = pipeFds[1];
  if (writeEnd <= kExecErrorFd) {
    // The child puts its own files on 0 to 2 and the channel on 3, so a write end at one of those
    // numbers could be overwritten. It also must not be 3 already, since dup3 refuses two equal
    // descriptors.
    int moved = ::fcntl(writeEnd, F_DUPFD_CLOEXEC, kExecErrorFd + 1);
    ::close(writeEnd);
    if (moved < 0) {
      int err = errno;
      ::close(readEnd);
      return {nullptr, systemFailure("fcntl", err)};
    }
    writeEnd = moved;
  }
  // Taken before fork, so that the child can compare it with getppid and notice a parent that
  // ended early.
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(readEnd);
    ::close(writeEnd);
    return {nullptr, systemFailure("fork", err)};
  }
  if (pid == 0) {
    // Sends the error number to the parent and leaves by _exit, which skips the exit handlers and
    // stream buffers copied from the parent.
    auto failed = [&](int err) {
      [[maybe_unused]] ssize_t n = ::write(kExecErrorFd, &err, sizeof err);
      ::_exit(127);
    };
    // The copies made by dup2 do not carry close-on-exec, so they stay open in the function. A
    // negative descriptor leaves the inherited one in place.
    if (options.stdinFd >= 0) ::dup2(options.stdinFd, 0);
    if (options.stdoutFd >= 0) ::dup2(options.stdoutFd, 1);
    if (options.stderrFd >= 0) ::dup2(options.stderrFd, 2);
    if (::dup3(writeEnd, kExecErrorFd, O_CLOEXEC) < 0) ::_exit(127);
    // The function gets standard input, output and error only, whatever
    // this process has open.
    if (::close_range(kExecErrorFd + 1, ~0U, 0) != 0)
      for (int fd = kExecErrorFd + 1; fd < 1024; ++fd) ::close(fd);
    // Signals as a freshly started program has them: an ignored signal
    // would stay ignored across exec, a blocked one blocked.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < 32; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.ownProcessGroup) ::setpgid(0, 0);
    if (options.parentDeathSignal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, options.parentDeathSignal) != 0) failed(errno);
      // The death signal covers only a parent that ends after prctl, so one that ended between
      // fork and prctl has to be caught here.
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    if (options.maxOpenFiles > 0) {
      // Both the soft and the hard limit are set, so an unprivileged function cannot raise its own
      // limit again.
      rlimit limit{static_cast<rlim_t>(options.maxOpenFiles),
                   static_cast<rlim_t>(options.maxOpenFiles)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    failed(errno);
  }
  ::close(writeEnd);
  // Also here, so that the group exists before anyone signals it.
  if (options.ownProcessGroup) ::setpgid(pid, pid);
  std::unique_ptr<FunctionProcess> process(new FunctionProcess(pid, exe));
  process->ownGroup_ = options.ownProcessGroup;
  int execErr = 0;
  ssize_t got;
  // The parent's write end is closed by now, so this read ends either with an error number or with
  // end of file once exec closes the child's copy. End of file also follows when the child exits
  // without writing; the exit then shows in a later Wait.
  do {
    got = ::read(readEnd, &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  ::close(readEnd);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    // Reaps the child that has just failed, so that it does not remain as a zombie and the
    // destructor finds nothing to stop.
    process->Wait(std::chrono::seconds(5));
    return {nullptr,
            errors::New("cannot run the function executable " + exe + ": " + systemText(execErr))};
  }
  return {std::move(process), nullptr};
}

FunctionProcess::~FunctionProcess() { Stop(); }

// The connection that succeeds is the one handed back, not a probe to be thrown away. Each failed
// attempt also polls the child, so a function that dies at start is reported at once with its
// ending instead of after the full timeout. Even a zero timeout makes one attempt.
std::pair<std::unique_ptr<rpc::HostConnection>, errors::Error> FunctionProcess::WaitAccepting(
    uint16_t port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto [fd, err] = connectLoopback(port);
    if (!err) return {std::make_unique<rpc::HostConnection>(fd), nullptr};
    if (Wait(std::chrono::milliseconds(0)))
      return {nullptr, errors::New("the function " + executable_ + " " + Ending() +
                                   " before accepting connections")};
    if (std::chrono::steady_clock::now() >= until)
      return {nullptr, errors::New("the function " + executable_ +
                                   " did not accept connections in time: " + err->Error())};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Polls with WNOHANG every 2 ms, so a timeout of zero means a single look. An empty result means
// the child is still running; once a status is known, later calls return it without asking the
// system again.
std::optional<int> FunctionProcess::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    rusage usage{};
    pid_t got = ::wait4(pid_, &status, WNOHANG, &usage);
    if (got == pid_) {
      if (WIFSIGNALED(status)) {
        signal_ = WTERMSIG(status);
        // Follows the shell's convention: signal 11 gives 139. A function may also exit with 139
        // by itself, so signal_ is kept apart and Ending looks at it first.
        status_ = 128 + signal_;
      } else {
        status_ = WEXITSTATUS(status);
      }
      peakKiB_ = usage.ru_maxrss;
      break;
    }
    if (got < 0 && errno != EINTR) {
      // The child cannot be waited for, for example because it was reaped elsewhere. The value -1
      // stands for an unknown status and ends further polling.
      status_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

std::string FunctionProcess::Ending() const {
  if (!status_) return "";
  if (signal_ != 0) return "died by signal " + describeSignal(signal_);
  if (*status_ < 0) return "ended (its status is unknown)";
  return text::Sprintf("exited with status %d", *status_);
}

// A running process is read from /proc, an ended one from the usage that wait4 returned; Linux
// gives both in KiB. The result is empty when neither has a figure.
std::optional<long> FunctionProcess::PeakMemoryKiB() {
  if (!status_) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) != 0) continue;
      try {
        // Skips the name's six characters; stol passes over the blanks and stops before the unit,
        // so "VmHWM:    4000 kB" gives 4000.
        return std::stol(line.substr(6));
      } catch (const std::exception&) {
        break;
      }
    }
    // A process that has ended but is not reaped has no figures in /proc.
    Wait(std::chrono::milliseconds(0));
  }
  if (status_ && peakKiB_ > 0) return peakKiB_;
  return std::nullopt;
}

bool FunctionProcess::ResetPeakMemory() {
  if (status_) return false;
  int fd = ::open(("/proc/" + std::to_string(pid_) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Linux takes this value as a request to set VmHWM back to the present resident size, so a later
  // PeakMemoryKiB on the running process counts from here.
  bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

void FunctionProcess::Stop(std::chrono::milliseconds grace) {
  if (status_) return;
  ::kill(ownGroup_ ? -pid_ : pid_, SIGTERM);
  // This tests whether there is a status, not its value, so an exit with 0 counts as ended. Only a
  // child still running after the grace is killed.
  if (!Wait(grace)) Kill();
}

void FunctionProcess::Kill() {
  if (status_) return;
  ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
  // Reaps the child and records its ending; the wait is bounded, so status_ may still be empty
  // afterwards.
  Wait(std::chrono::seconds(5));
}

std::string describeError(const cloudfunction::messages::InvokeResponse_Error& report) {
  std::string out = "error: " + report.Message + "\n";
  out += "type: " + report.Type + "\n";
  if (!report.StackTrace.empty()) {
    out += "stack trace:\n";
    for (const auto& frame : report.StackTrace) {
      // Null frames are passed over, so the trace may show fewer frames than the report holds.
      if (!frame) continue;
      out += text::Sprintf("  %s\n      %s:%d\n", frame->Label, frame->Path, frame->Line);
    }
  }
  if (report.ShouldExit) out += "should exit: true\n";
  return out;
}

}  // namespace cloudfunction::invoke
