// The socket side of the local host's HTTP front: accepts connections on
// 127.0.0.1 and reads requests on one thread with epoll, each connection
// bounded in time (a whole request must arrive by its deadline, an idle
// connection is closed, an answer must be taken by the client in time) and
// each request in size (HttpRequestReader). Only a whole, well-formed request
// is handed on, to a worker thread that makes its answer; so slow or
// malformed clients hold a descriptor and a little memory, never a thread.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http_request_reader.h"
#include "worker_pool.h"

namespace cloudfunction::invoke {

using Clock = std::chrono::steady_clock;

// One whole request, handed on.
struct HttpExchange {
  HttpHead head;
  HttpBody body;
  bool lastOnConnection = false;  // the connection closes after the answer
};

// The bytes of an answer, and whether the connection ends after it.
struct HttpAnswer {
  std::string bytes;
  bool close = false;
};

struct HttpTimeouts {
  std::chrono::milliseconds idle{5000};      // no request begun: closed, nothing said
  std::chrono::milliseconds request{10000};  // from a request's first byte to its last: 408
  // Each MiB of a request that arrives adds this to its deadline, so that a
  // large body is not cut off where reading it is slow (a loaded machine, a
  // sanitized build), while a trickle still is: 64 MiB may take 74 s.
  std::chrono::milliseconds perMiB{1000};
  std::chrono::milliseconds answer{10000};  // for the client to take an answer
  std::chrono::milliseconds linger{2000};   // reading what is left before closing
};

class HttpFront {
 public:
  struct Handlers {
    // On a worker thread: the answer to a whole request.
    std::function<HttpAnswer(HttpExchange&&)> serve;
    // The body (JSON) of a refusal made by the front.
    std::function<std::string(const HttpRefusal&)> refusalBody;
    // A refusal made by the front, for the access log: the request ("POST
    // /", printable) and why.
    std::function<void(const std::string& request, const HttpRefusal&)> refused;
    // A failure of the front itself that does not stop it (accepting).
    std::function<void(const std::string& message)> trouble;
  };

  HttpFront(Handlers handlers, HttpLimits limits, HttpTimeouts timeouts, size_t maxWorkers,
            size_t maxRequestsPerConnection);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Listens on 127.0.0.1:port (0: a free port). The port, or 0 and the
  // system's reason.
  std::pair<uint16_t, std::string> Listen(uint16_t port);
  // Serves until Stop: stops accepting, lets the requests being served
  // answer, then returns.
  void Run();
  // From any thread.
  void Stop();

 private:
  struct Connection;
  using Id = uint64_t;

  void accept();
  void readable(Connection& c);
  void takeBytes(Connection& c, std::string_view bytes);
  void handOn(Connection& c);
  void refuse(Connection& c, const HttpRefusal& refusal);
  void startWriting(Connection& c, std::string bytes, bool close);
  void writable(Connection& c);
  void finishAnswer(Connection& c);
  void startLinger(Connection& c);
  void expire(Clock::time_point now);
  void takeAnswers();
  void close(Id id);
  void setDeadline(Connection& c, std::chrono::milliseconds after);
  void watch(Connection& c, uint32_t events) const;
  int waitTimeoutMs() const;

  Handlers handlers_;
  const HttpLimits limits_;
  const HttpTimeouts timeouts_;
  const size_t maxRequestsPerConnection_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: answers are ready, or Stop was called
  int listener_ = -1;
  bool listening_ = false;  // the listener is in the epoll set
  Clock::time_point acceptAgainAt_{};
  Clock::time_point troubleSaidAt_{};
  Id nextId_ = 2;  // 0 is the listener, 1 the eventfd
  std::unordered_map<Id, std::unique_ptr<Connection>> connections_;
  std::set<std::pair<Clock::time_point, Id>> deadlines_;
  size_t handing_ = 0;  // requests with a worker

  std::mutex answersMu_;
  std::vector<std::pair<Id, HttpAnswer>> answers_;  // from the workers
  bool stopRequested_ = false;

  WorkerPool workers_;  // last: its threads end before the rest goes
};

}  // namespace cloudfunction::invoke
