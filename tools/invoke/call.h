// One Invoke as the platform makes it: the request built from the options,
// the call bounded by its deadline, and the texts the local host shows
// about it (durations, peak memory, pretty JSON).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/host.h"
#include "function_process.h"
#include "options.h"

namespace cloudfunction::invoke {

using Clock = std::chrono::steady_clock;

// Ends the waits of calls that run past their limit: at the limit the
// call's socket is shut down, so that a read blocked on it returns. One
// thread serves every call of the process.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches `fd` until `limit`.
  uint64_t Arm(Clock::time_point limit, int fd);
  // Stops watching; true when the limit had been reached and the socket
  // shut down. Once this returns the watchdog no longer touches the socket.
  bool Disarm(uint64_t id);

 private:
  struct Entry {
    Clock::time_point limit;
    int fd;
    bool fired = false;
  };
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  Clock::time_point sleepsUntil_ = Clock::time_point::min();  // the thread's wake-up time
  bool stopping_ = false;
  std::thread thread_;
};

// The facts of one invocation, from the options.
messages::InvokeRequest buildRequest(const Options& o, record::Bytes event,
                                     const std::string& requestId,
                                     std::chrono::nanoseconds deadline);
// Moves the request's deadline to `deadline` from now.
void setDeadline(messages::InvokeRequest& req, std::chrono::nanoseconds deadline);

struct CallOutcome {
  enum class Kind {
    Replied,   // the reply is in `reply`
    TimedOut,  // no answer by the limit; the connection was shut down
    Refused,   // the server answered with an error text (`failure`)
    Failed,    // the stream failed (`failure`), as when the function dies
  };
  Kind kind = Kind::Failed;
  messages::InvokeResponse reply;
  std::string failure;
  Clock::duration took{};
  // The connection may carry another call.
  bool reusable = false;
};

// Sends one Invoke and waits for its answer until `limit`. After TimedOut
// or Failed the connection is of no further use.
CallOutcome callInvoke(rpc::HostConnection& conn, Watchdog& watchdog, uint64_t seq,
                       const messages::InvokeRequest& req, Clock::time_point limit);

// The time a call is allowed: its deadline and the grace.
Clock::time_point callLimit(Clock::time_point sent, std::chrono::nanoseconds deadline);

// "0.845 ms", "12.3 ms", "2.50 s".
std::string durationText(Clock::duration d);
// "5 s", "250 ms": a deadline as it was most likely given.
std::string deadlineText(std::chrono::nanoseconds d);
// "peak memory 3.9 MB of 128 MB" (": over the limit" when above it);
// empty when the figure is unknown.
std::string memoryText(std::optional<long> peakKiB, int32_t limitMb);

// A report the function sent that names a fatal signal ("SIGSEGV"): the
// process is about to end by it.
bool namesFatalSignal(const messages::InvokeResponse_Error& report);

// Valid JSON indented by two spaces per level; anything else as it is.
std::string prettyJson(std::string_view text);

}  // namespace cloudfunction::invoke
