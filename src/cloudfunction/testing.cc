#include "cloudfunction/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "cloudfunction/json/json.h"

namespace cloudfunction::test {
namespace {

[[noreturn]] void fail(const char* what, int error) {
  throw std::system_error(error, std::generic_category(), std::string("test harness: ") + what);
}

// Standard output of the process, redirected for the length of one call to
// a socket that keeps each write apart, and read on a thread of its own so
// that a handler that prints a lot never waits for the call to end.
class stdoutCapture {
 public:
  stdoutCapture() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
      fail("socketpair", errno);
    reader_ = ends[0];
    writer_ = ends[1];
    // One write is one message, and a message must fit the send buffer:
    // make room for large writes (the forced size needs privileges).
    int size = 64 << 20;
    if (::setsockopt(writer_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      int error = errno;
      release();
      fail("pipe", error);
    }
    try {
      thread_ = std::thread([this] { read(); });
    } catch (...) {
      release();
      throw;
    }
    std::fflush(stdout);
    saved_ = ::dup(1);  // -1 when standard output was closed
    if (::dup2(writer_, 1) < 0) {
      int error = errno;
      finish();
      release();
      fail("dup2", error);
    }
  }

  ~stdoutCapture() {
    if (thread_.joinable()) finish();
    release();
  }

  stdoutCapture(const stdoutCapture&) = delete;
  stdoutCapture& operator=(const stdoutCapture&) = delete;

  // Puts standard output back and returns the writes made meanwhile.
  std::vector<std::string> finish() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
    } else {
      ::close(1);
    }
    // Every write made so far is queued at the reader: stop it once it has
    // drained the queue. The writing end stays open here until then, so the
    // reader never meets the end of the stream and an empty queue reads as
    // "nothing more".
    char one = 1;
    while (::write(stop_[1], &one, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    return std::move(writes_);
  }

 private:
  void read() {
    std::string buffer;
    bool stopping = false;
    for (;;) {
      pollfd fds[2] = {{reader_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (!stopping && ::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) stopping = true;
      // The size of the next write, without taking it.
      ssize_t n = ::recv(reader_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (stopping) return;
          continue;
        }
        return;
      }
      buffer.resize(static_cast<size_t>(n));
      n = ::recv(reader_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) writes_.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
  }

  void release() {
    if (saved_ >= 0) ::close(saved_);
    for (int* fd : {&reader_, &writer_, &stop_[0], &stop_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    saved_ = -1;
  }

  int reader_ = -1;
  int writer_ = -1;
  int saved_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::string> writes_;
};

// File descriptor 1 belongs to the whole process: one capture at a time.
std::mutex& captureLock() {
  static std::mutex lock;
  return lock;
}

messages::InvokeRequest_Timestamp timestampOf(functioncontext::Instant instant) {
  using std::chrono::duration_cast;
  using std::chrono::floor;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  auto since = instant.time_since_epoch();
  auto whole = floor<seconds>(since);
  messages::InvokeRequest_Timestamp t;
  t.Seconds = whole.count();
  t.Nanos = duration_cast<nanoseconds>(since - whole).count();
  return t;
}

}  // namespace

messages::InvokeRequest MakeRequest(std::string_view event, const Invocation& facts) {
  messages::InvokeRequest req;
  req.Payload.assign(event.begin(), event.end());
  req.RequestId = facts.RequestId;
  req.TraceId = facts.TraceId;
  const functioncontext::Instant now = functioncontext::Clock::now();
  const functioncontext::Instant deadline =
      facts.Deadline
          ? *facts.Deadline
          : now + std::chrono::duration_cast<functioncontext::Clock::duration>(facts.Timeout);
  req.Deadline = timestampOf(deadline);
  req.InvokedFunctionUnique = facts.InvokedFunctionUnique;
  req.ClientContext.assign(facts.ClientContext.begin(), facts.ClientContext.end());
  req.Namespace = facts.Namespace;
  req.FunctionName = facts.FunctionName;
  req.FunctionVersion = facts.FunctionVersion;
  req.MemoryLimitInMb = facts.MemoryLimitInMb;
  if (facts.TimeLimitInMs) {
    req.TimeLimitInMs = *facts.TimeLimitInMs;
  } else {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    req.TimeLimitInMs = static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
  }
  if (!facts.EnvironmentJson.empty()) {
    req.Environment = facts.EnvironmentJson;
  } else if (!facts.Env.empty()) {
    static_cast<void>(json::Marshal(facts.Env, req.Environment));  // a map of texts always encodes
  }
  return req;
}

Reply InvokeHandler(const std::shared_ptr<const Handler>& handler, std::string_view event,
                    const Invocation& facts) {
  const messages::InvokeRequest req = MakeRequest(event, facts);
  const Function function(handler);
  messages::InvokeResponse response;
  Reply reply;
  errors::Error failed;
  if (facts.CaptureStdout) {
    std::lock_guard<std::mutex> hold(captureLock());
    stdoutCapture capture;
    failed = function.Invoke(req, response);
    reply.StdoutWrites = capture.finish();
  } else {
    failed = function.Invoke(req, response);
  }
  // Invoke carries every outcome in the reply and returns no error; should
  // it ever return one, the call has failed as the host would see it.
  if (failed) response.Error = functionErrorResponse(failed);
  for (const std::string& w : reply.StdoutWrites) reply.Stdout += w;
  reply.Payload.assign(response.Payload.begin(), response.Payload.end());
  reply.Error = std::move(response.Error);
  return reply;
}

}  // namespace cloudfunction::test
