// invoke: the local host. Starts a function executable on a free loopback
// port (or connects to one already running), waits until it accepts, and
// sends it an Invoke, a Ping, or a series of Invokes over several
// connections, each bounded by its deadline; or, with --serve, puts the
// function behind an HTTP front (serve.cc). The reply payload alone goes to
// standard output; reports, the function's own output and the host's notes
// go to standard error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call.h"
#include "cloudfunction/text/format.h"
#include "function_process.h"
#include "options.h"
#include "serve.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace messages = cloudfunction::messages;
namespace rpc = cloudfunction::rpc;
namespace text = cloudfunction::text;
namespace invoke = cloudfunction::invoke;

namespace {

using invoke::CallOutcome;
using invoke::Clock;
using invoke::Options;

// Hands the status back instead of exiting, so that a caller can write "return fail(...)" and
// main's local objects are still destroyed.
int fail(const std::string& message) {
  text::WriteAll(2, "invoke: " + message + "\n");
  return invoke::kExitFailure;
}

// What the host says after a call that got no reply in time.
int timedOut(const Options& o, Clock::duration took, invoke::FunctionProcess* function) {
  // Without a process of its own (--port) the host can only say that the connection was closed. A
  // function started here is killed first, so the message is already true when it is printed.
  std::string ended = "the connection was closed";
  if (function) {
    function->Kill();
    ended = "the function process was ended";
  }
  text::WriteAll(2, "invoke: the call timed out after " + invoke::durationText(took) +
                        " (deadline " + invoke::deadlineText(o.deadline) + "); " + ended + "\n");
  return invoke::kExitTimedOut;
}

// The memory part needs a process started here; with --port, or when memoryText has nothing to
// say, the line holds the duration alone.
void summary(const Options& o, Clock::duration took, invoke::FunctionProcess* function) {
  if (o.quiet) return;
  std::string line = "invoke: " + invoke::durationText(took);
  if (function) {
    std::string memory = invoke::memoryText(function->PeakMemoryKiB(), o.memory);
    if (!memory.empty()) line += ", " + memory;
  }
  text::WriteAll(2, line + "\n");
}

// The payload goes out before any report or summary, and later findings override earlier ones in
// the status: a function that replied with an error report and then died exits as died, not as an
// error report.
int invokeOnce(const Options& o, rpc::HostConnection& client, invoke::FunctionProcess* function,
               const messages::InvokeRequest& req) {
  invoke::Watchdog watchdog;
  CallOutcome outcome =
      invoke::callInvoke(client, watchdog, 1, req, invoke::callLimit(Clock::now(), o.deadline));
  switch (outcome.kind) {
    case CallOutcome::Kind::TimedOut: return timedOut(o, outcome.took, function);
    case CallOutcome::Kind::Refused: return fail("the call failed: " + outcome.failure);
    // A broken connection can be seen before the process has ended, hence the wait of up to a
    // second. If the function is still running after it, or was not started here, the failure is
    // told as one of the call.
    case CallOutcome::Kind::Failed: {
      // The function closing the connection mid-call has most likely died:
      // say how.
      if (function && function->Wait(std::chrono::seconds(1))) {
        text::WriteAll(2, "invoke: the function " + function->Ending() + " during the call\n");
        summary(o, outcome.took, function);
        return invoke::kExitDied;
      }
      return fail("the call failed: " + outcome.failure);
    }
    case CallOutcome::Kind::Replied: break;
  }
  const messages::InvokeResponse& reply = outcome.reply;
  std::string payload(reply.Payload.begin(), reply.Payload.end());
  // An empty payload prints nothing, not even the newline that otherwise follows it.
  if (!payload.empty())
    text::WriteAll(1, (o.pretty ? invoke::prettyJson(payload) : payload) + "\n");
  int status = invoke::kExitSuccess;
  if (reply.Error) {
    text::WriteAll(2, invoke::describeError(*reply.Error));
    status = invoke::kExitErrorReport;
    // A crash report for a fatal signal comes just before the process ends
    // by that signal.
    if (function && invoke::namesFatalSignal(*reply.Error))
      static_cast<void>(function->Wait(std::chrono::seconds(2)));
  }
  // A wait of zero only asks whether the process has already ended, so a function that is still
  // healthy costs no delay here.
  if (function && function->Wait(std::chrono::milliseconds(0))) {
    text::WriteAll(2, "invoke: the function " + function->Ending() + " during the call\n");
    status = invoke::kExitDied;
  }
  summary(o, outcome.took, function);
  return status;
}

int ping(const Options& o, rpc::HostConnection& client) {
  invoke::Watchdog watchdog;
  auto start = Clock::now();
  // The limit counts from the same start as the printed round trip, and the watchdog must be armed
  // before the call blocks on this descriptor.
  uint64_t watch = watchdog.Arm(invoke::callLimit(start, o.deadline), client.fd());
  rpc::Request header;
  header.ServiceMethod = "Function.Ping";
  header.Seq = 1;
  rpc::Response response;
  messages::PingResponse reply;
  errors::Error err = client.Call(header, messages::PingRequest{}, response, reply);
  bool fired = watchdog.Disarm(watch);
  auto took = Clock::now() - start;
  // Both conditions are needed: an error alone may be a lost connection, and a watchdog that fired
  // just as the answer came in leaves a ping that succeeded.
  if (err && fired)
    return fail("the ping had no answer after " + invoke::durationText(took) + " (deadline " +
                invoke::deadlineText(o.deadline) + ")");
  if (err) return fail(err->Error());
  // This text came back inside a response, so it means something only once the call itself is
  // known to have worked.
  if (!response.Error.empty()) return fail("the call failed: " + response.Error);
  char line[64];
  std::snprintf(line, sizeof line, "pong in %.3f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
  text::WriteAll(1, line);
  return invoke::kExitSuccess;
}

// Runs one thread per connection, each making its share of the calls one after another, then joins
// them all before reading any result. It takes over the first connection and dials the others
// itself.
int repeat(const Options& o, const messages::InvokeRequest& req,
           std::unique_ptr<rpc::HostConnection> first, uint16_t port,
           invoke::FunctionProcess* function) {
  std::vector<std::unique_ptr<rpc::HostConnection>> clients;
  clients.push_back(std::move(first));
  // All connections are made before the first thread starts: a failed dial can then simply return
  // with no thread to join, and dialling stays out of the measured time.
  for (long i = 1; i < o.connections; ++i) {
    std::unique_ptr<rpc::HostConnection> client;
    if (errors::Error err = rpc::HostConnection::Dial(port, client)) return fail(err->Error());
    clients.push_back(std::move(client));
  }
  invoke::Watchdog watchdog;
  // One list per connection, so each thread appends to its own without a lock; the lists are read
  // together only after the join.
  std::vector<std::vector<double>> times(clients.size());
  std::atomic<long> failures{0};
  std::atomic<long> reports{0};
  std::atomic<bool> anyTimedOut{false};
  std::string firstFailure;
  Clock::duration timedOutAfter{};
  std::mutex failureMu;
  pid_t pid = function ? function->Pid() : 0;
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients.size(); ++c) {
    // The remainder goes to the first connections, one call each: 10 calls over 3 connections give
    // 4, 3 and 3, and 2 calls over 5 give 1, 1, 0, 0 and 0.
    long calls = o.repeat / static_cast<long>(clients.size()) +
                 (static_cast<long>(c) < o.repeat % static_cast<long>(clients.size()) ? 1 : 0);
    // c and calls are copied because they change or end with each turn of the loop; the rest is
    // held by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, c, calls] {
      rpc::HostConnection& client = *clients[c];
      // Each thread needs its own request, since the deadline in it is rewritten before every
      // call.
      messages::InvokeRequest call = req;
      for (long i = 0; i < calls; ++i) {
        invoke::setDeadline(call, o.deadline);
        CallOutcome outcome = invoke::callInvoke(client, watchdog, static_cast<uint64_t>(i), call,
                                                 invoke::callLimit(Clock::now(), o.deadline));
        if (outcome.kind == CallOutcome::Kind::TimedOut) {
          std::lock_guard lock(failureMu);
          // Only the first thread to time out records its duration and kills the process; a later
          // one finds the flag set and just leaves.
          if (!anyTimedOut.exchange(true)) {
            timedOutAfter = outcome.took;
            // As the platform would: the process is ended, and the calls
            // in flight with it. The main thread reaps it.
            if (pid > 0) ::kill(-pid, SIGKILL);
          }
          return;
        }
        // A connection stops at its first failure, so failures counts connections and not calls.
        // The lock keeps the count and the first message together.
        if (outcome.kind != CallOutcome::Kind::Replied) {
          std::lock_guard lock(failureMu);
          if (failures++ == 0) firstFailure = outcome.failure;
          return;
        }
        // A reply with an error report is still a completed round trip: it is counted here and its
        // time is kept as well.
        if (outcome.reply.Error) ++reports;
        times[c].push_back(std::chrono::duration<double, std::milli>(outcome.took).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    // Picks the nearest rank in the sorted times. With 10 times, p90 is 0.9 * 9 + 0.5 = 8.6, cut
    // to index 8, the ninth smallest.
    size_t at = static_cast<size_t>(p * static_cast<double>(all.size() - 1) + 0.5);
    return all[std::min(at, all.size() - 1)];
  };
  char line[256];
  // The count is of calls that got a reply, so it can be below --repeat when a connection stopped
  // early.
  std::snprintf(line, sizeof line, "calls: %zu over %zu connections in %.3f s: %.0f calls/s\n",
                all.size(), clients.size(), seconds,
                seconds > 0 ? static_cast<double>(all.size()) / seconds : 0.0);
  std::string out = line;
  std::snprintf(line, sizeof line,
                "round trip: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n", pct(0.5),
                pct(0.9), pct(0.99), all.empty() ? 0.0 : all.back());
  out += line;
  if (reports > 0) out += text::Sprintf("error reports: %d\n", reports.load());
  text::WriteAll(1, out);
  // This must come before the test of failures: killing the function breaks the other connections
  // too, and those failures are only a result of the timeout.
  if (anyTimedOut) return timedOut(o, timedOutAfter, function);
  if (failures > 0) {
    if (function && function->Wait(std::chrono::seconds(1))) {
      text::WriteAll(2, "invoke: the function " + function->Ending() + " during the calls\n");
      return invoke::kExitDied;
    }
    return fail(text::Sprintf("%d connections failed: %s", failures.load(), firstFailure));
  }
  return reports > 0 ? invoke::kExitErrorReport : invoke::kExitSuccess;
}

// The function started here ends with this command, also when the command
// is interrupted or terminated.
volatile sig_atomic_t startedFunction = 0;

// Does only what a signal handler may: kill, signal and raise. The negative pid reaches the
// function's whole process group, and raising the signal again under its default action lets the
// parent see that the command ended by it.
void stopFunctionAndDie(int sig) {
  if (startedFunction > 0) ::kill(-static_cast<pid_t>(startedFunction), SIGTERM);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string readAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = invoke::parseOptions(argc, argv);
  // The name defaults to the last part of the path: "./build/hello" gives "hello", and a path
  // without a slash is taken whole.
  if (!o.functionName && !o.executable.empty()) {
    size_t slash = o.executable.rfind('/');
    o.functionName = slash == std::string::npos ? o.executable : o.executable.substr(slash + 1);
  }
  // Serving must branch off before standard input is read below, since its events come from HTTP
  // requests and the read would block.
  if (o.servePort) return invoke::serve(o);
  if (o.requestId.empty()) o.requestId = text::Sprintf("invoke-%d-1", static_cast<int>(getpid()));

  std::string event;
  // A ping carries no event, so it must not wait for standard input either.
  if (!o.ping) event = o.event ? *o.event : readAll(0);

  std::unique_ptr<invoke::FunctionProcess> function;
  std::unique_ptr<rpc::HostConnection> client;
  uint16_t port = 0;
  if (o.port) {
    port = *o.port;
    if (errors::Error err = rpc::HostConnection::Dial(port, client))
      return fail("connect 127.0.0.1:" + std::to_string(port) + ": " + err->Error());
  } else {
    port = invoke::freeLoopbackPort();
    if (port == 0) return fail("no free loopback port");
    invoke::FunctionProcess::Options start;
    start.executable = o.executable;
    start.env = {{"_LAMBDA_SERVER_PORT", std::to_string(port)},
                 {"FUNCTION_NAME", o.functionName},
                 {"FUNCTION_VERSION", o.functionVersion},
                 {"FUNCTION_MEMORY_SIZE", std::to_string(o.memory)}};
    // The function's standard output joins standard error, so that
    // standard output holds the payload alone.
    int noInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    start.stdinFd = noInput;
    start.stdoutFd = 2;
    // The group is what the negative pids in the signal handler and in repeat address; without it
    // those kills would not reach the function.
    start.ownProcessGroup = true;
    start.parentDeathSignal = SIGKILL;
    int devNull = -1;
    if (o.repeat > 0) {
      devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      start.stdoutFd = devNull;
    }
    auto [process, err] = invoke::FunctionProcess::Start(start);
    if (devNull >= 0) ::close(devNull);
    if (noInput >= 0) ::close(noInput);
    if (err) return fail(err->Error());
    function = std::move(process);
    // Set before the handlers are installed, so that a handler that runs finds the pid to stop.
    startedFunction = function->Pid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, stopFunctionAndDie);
    // The wait hands back the connection that was accepted, and the call uses it instead of
    // dialling again.
    auto [c, waitErr] = function->WaitAccepting(port);
    if (waitErr) return fail(waitErr->Error());
    client = std::move(c);
  }

  messages::InvokeRequest req = invoke::buildRequest(
      o, cloudfunction::record::Bytes(event.begin(), event.end()), o.requestId, o.deadline);
  int status = o.ping         ? ping(o, *client)
               : o.repeat > 0 ? repeat(o, req, std::move(client), port, function.get())
                              : invokeOnce(o, *client, function.get(), req);
  // Closes the host's end before the function is stopped. After repeat the pointer is already
  // empty, and this does nothing.
  client.reset();
  if (function) function->Stop();
  return status;
}
