/*
 * Builds an Invoke request, sends it over an open connection and turns the result into a
 * CallOutcome; small helpers put the facts of a call into text. Two clocks bound a call: the
 * request carries a deadline in system time, while the local wait ends at a steady-clock limit
 * that changes of the system time do not move. callInvoke arms the Watchdog before it blocks in
 * Call and disarms it right after, and in between the watchdog's thread may shut the socket down.
 * One mutex guards the watch list, the stop flag and the wake-up time.
 */
#include "call.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include "cloudfunction/json/json.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace json = cloudfunction::json;
namespace messages = cloudfunction::messages;
namespace rpc = cloudfunction::rpc;

namespace cloudfunction::invoke {

// The thread uses the mutex, the map and the flag as soon as it starts, so thread_ must stay the
// last member declared: members are initialised in that order.
Watchdog::Watchdog() : thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that it cannot fall between the thread's check of the flag and its
    // wait, where the notification would be lost.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// Before the thread's first scan sleepsUntil_ is the minimum time, so no limit is below it and no
// wake is sent; none is needed, since that scan finds the entry.
uint64_t Watchdog::Arm(Clock::time_point limit, int fd) {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  entries_.emplace(id, Entry{limit, fd});
  // The thread is woken only when this limit comes before the one it waits
  // for: most calls of a run have the same deadline, and a wake per call
  // would cost more than the call's own round trip.
  if (limit < sleepsUntil_) {
    sleepsUntil_ = limit;
    changed_.notify_all();
  }
  return id;
}

// Call this before the descriptor is closed: while the entry exists the thread may shut down that
// number, which the system could by then have given to another socket. An unknown id gives false.
bool Watchdog::Disarm(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  bool fired = it->second.fired;
  entries_.erase(it);
  return fired;
}

void Watchdog::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The earliest limit not yet reached; the few calls in flight make a
    // scan cheap.
    std::optional<Clock::time_point> earliest;
    Clock::time_point now = Clock::now();
    for (auto& [id, entry] : entries_) {
      if (entry.fired) continue;
      if (entry.limit <= now) {
        // Under the lock, so that a call that disarms has its socket back
        // untouched from then on.
        ::shutdown(entry.fd, SHUT_RDWR);
        // The entry stays until Disarm reads this flag. Later scans pass over it, so a limit
        // already past does not keep the thread spinning.
        entry.fired = true;
        continue;
      }
      if (!earliest || entry.limit < *earliest) earliest = entry.limit;
    }
    // A disarmed entry leaves its limit here: the thread then wakes once
    // for nothing and looks again.
    sleepsUntil_ = earliest.value_or(Clock::time_point::max());
    // Neither wait needs a predicate, because after a wake for whatever reason the loop checks the
    // flag and scans again.
    if (earliest)
      changed_.wait_until(lock, *earliest);
    else
      changed_.wait(lock);
  }
}

// The time since the epoch is split in two: 1500000000.25 s gives Seconds 1500000000 and Nanos
// 250000000.
void setDeadline(messages::InvokeRequest& req, std::chrono::nanoseconds deadline) {
  auto at = std::chrono::system_clock::now() + deadline;
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  req.Deadline.Seconds = since.count() / 1000000000;
  req.Deadline.Nanos = since.count() % 1000000000;
}

messages::InvokeRequest buildRequest(const Options& o, record::Bytes event,
                                     const std::string& requestId,
                                     std::chrono::nanoseconds deadline) {
  messages::InvokeRequest req;
  req.Payload = std::move(event);
  req.RequestId = requestId;
  req.TraceId = o.traceId;
  setDeadline(req, deadline);
  req.FunctionName = o.functionName.value_or("");
  req.FunctionVersion = o.functionVersion;
  req.Namespace = o.ns;
  req.MemoryLimitInMb = o.memory;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
  // Without an explicit limit the deadline counts in whole milliseconds, capped to fit the field:
  // 1.9 ms gives 1, and 30 days (2592000000 ms) gives 2147483647.
  req.TimeLimitInMs = o.timeLimit.value_or(static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX)));
  req.ClientContext.assign(o.clientContext.begin(), o.clientContext.end());
  req.Environment = environmentJson(o);
  return req;
}

Clock::time_point callLimit(Clock::time_point sent, std::chrono::nanoseconds deadline) {
  return sent + std::chrono::duration_cast<Clock::duration>(deadline) + kDeadlineGrace;
}

CallOutcome callInvoke(rpc::HostConnection& conn, Watchdog& watchdog, uint64_t seq,
                       const messages::InvokeRequest& req, Clock::time_point limit) {
  CallOutcome out;
  rpc::Request header;
  header.ServiceMethod = "Function.Invoke";
  header.Seq = seq;
  rpc::Response response;
  Clock::time_point sent = Clock::now();
  uint64_t watch = watchdog.Arm(limit, conn.fd());
  errors::Error err = conn.Call(header, req, response, out.reply);
  // Disarmed before the outcome is judged: the result tells an error that followed the watchdog's
  // shutdown from a failure of the stream itself.
  bool fired = watchdog.Disarm(watch);
  out.took = Clock::now() - sent;
  if (err) {
    out.kind = fired ? CallOutcome::Kind::TimedOut : CallOutcome::Kind::Failed;
    out.failure = err->Error();
  } else if (!response.Error.empty()) {
    out.kind = CallOutcome::Kind::Refused;
    out.failure = response.Error;
  } else {
    out.kind = CallOutcome::Kind::Replied;
  }
  // An answer that arrived just as the limit passed still counts, but the
  // socket was shut down under it.
  out.reusable =
      !fired && (out.kind == CallOutcome::Kind::Replied || out.kind == CallOutcome::Kind::Refused);
  return out;
}

std::string durationText(Clock::duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  char buf[32];
  if (ms < 10)
    std::snprintf(buf, sizeof buf, "%.3f ms", ms);
  else if (ms < 1000)
    std::snprintf(buf, sizeof buf, "%.1f ms", ms);
  else
    std::snprintf(buf, sizeof buf, "%.2f s", ms / 1000);
  return buf;
}

// The largest unit that divides evenly wins: 1500 ms stays "1500 ms", while 1500000 ns fits
// neither and becomes "1.500 ms".
std::string deadlineText(std::chrono::nanoseconds d) {
  if (d.count() % 1000000000 == 0) return std::to_string(d.count() / 1000000000) + " s";
  if (d.count() % 1000000 == 0) return std::to_string(d.count() / 1000000) + " ms";
  return durationText(std::chrono::duration_cast<Clock::duration>(d));
}

std::string memoryText(std::optional<long> peakKiB, int32_t limitMb) {
  if (!peakKiB) return "";
  double mb = static_cast<double>(*peakKiB) / 1024;
  char buf[96];
  // The comparison uses the unrounded figure, so 131100 KiB reads "peak memory 128.0 MB of 128 MB:
  // over the limit".
  std::snprintf(buf, sizeof buf, "peak memory %.1f MB of %d MB%s", mb, static_cast<int>(limitMb),
                mb > limitMb ? ": over the limit" : "");
  return buf;
}

bool namesFatalSignal(const messages::InvokeResponse_Error& report) {
  static constexpr std::string_view kFatal[] = {"SIGSEGV", "SIGBUS",  "SIGFPE", "SIGILL",
                                                "SIGABRT", "SIGTRAP", "SIGSYS"};
  return report.ShouldExit &&
         std::find(std::begin(kFatal), std::end(kFatal), report.Type) != std::end(kFatal);
}

std::string prettyJson(std::string_view text) {
  if (json::Valid(text)) return std::string(text);
  std::string out;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out.push_back(c);
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (isSpace(c)) continue;
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        size_t next = i + 1;
        while (next < text.size() && isSpace(text[next])) ++next;
        char close = c == '{' ? '}' : ']';
        out.push_back(c);
        if (next < text.size() && text[next] == close) {
          out.push_back(close);  // an empty object or list stays on its line
          // Jumps to the closing bracket, so that the loop does not meet it again and lower a
          // depth that was not raised.
          i = next;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':': out += ": "; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace cloudfunction::invoke
