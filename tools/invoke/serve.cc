#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/text/format.h"
#include "function_process.h"
#include "http_front.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace json = cloudfunction::json;
namespace messages = cloudfunction::messages;
namespace record = cloudfunction::record;
namespace rpc = cloudfunction::rpc;
namespace text = cloudfunction::text;

namespace cloudfunction::invoke {
namespace {

// Requests served at once (each on a thread of its own, as a call may
// take its whole deadline); more wait their turn.
constexpr size_t kMaxCallsAtOnce = 128;
// Requests on one connection before the front closes it.
constexpr size_t kMaxRequestsPerConnection = 100;

// The body of every error status: the function's report, or one made here
// with the same keys.
struct HttpError {
  std::string Message;
  std::string Type;
  std::vector<std::shared_ptr<messages::InvokeResponse_Error_StackFrame>> StackTrace;
  bool ShouldExit = false;

  static constexpr auto Fields() {
    using T = HttpError;
    return record::fields(record::field("Message", &T::Message).Json("message"),
                          record::field("Type", &T::Type).Json("type"),
                          record::field("StackTrace", &T::StackTrace).Json("stackTrace"),
                          record::field("ShouldExit", &T::ShouldExit).Json("shouldExit"));
  }
};

void sendError(httplib::Response& res, int status, HttpError body) {
  std::string out;
  if (json::Marshal(body, out)) {
    // Texts that JSON cannot carry as they are (bytes that are not UTF-8)
    // still make a valid body.
    out = "{\"message\":" + jsonString(body.Message) + ",\"type\":" + jsonString(body.Type) +
          ",\"stackTrace\":[],\"shouldExit\":" + (body.ShouldExit ? "true" : "false") + "}";
  }
  res.status = status;
  res.set_content(out + "\n", "application/json");
}

void sendError(httplib::Response& res, int status, std::string message, std::string type) {
  HttpError body;
  body.Message = std::move(message);
  body.Type = std::move(type);
  sendError(res, status, std::move(body));
}

// One function process and its connections not in use. Shared by the
// requests that call it; once retired it takes no new call and is ended
// when its last call has finished (Front::release).
class Instance {
 public:
  Instance(std::unique_ptr<FunctionProcess> process, uint16_t port,
           std::unique_ptr<rpc::HostConnection> first)
      : process_(std::move(process)), port_(port) {
    idle_.push_back(std::move(first));
  }
  ~Instance() {
    std::lock_guard lock(processMu_);
    process_->Stop(std::chrono::seconds(1));
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // A connection for one call: an idle one, or a new one.
  std::unique_ptr<rpc::HostConnection> Take(std::string& failure) {
    {
      std::lock_guard lock(connMu_);
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
    }
    std::unique_ptr<rpc::HostConnection> conn;
    if (errors::Error err = rpc::HostConnection::Dial(port_, conn)) {
      failure = err->Error();
      return nullptr;
    }
    return conn;
  }
  void GiveBack(std::unique_ptr<rpc::HostConnection> conn) {
    std::lock_guard lock(connMu_);
    idle_.push_back(std::move(conn));
  }

  // How the process ended, waiting at most `timeout` for it to; empty while
  // it runs.
  std::string Ending(std::chrono::milliseconds timeout) {
    std::lock_guard lock(processMu_);
    if (!process_->Wait(timeout)) return "";
    return process_->Ending();
  }

  // The peak memory of one call. Calls on one process overlap, and the
  // kernel keeps one high-water mark: each call starts it over, and what
  // the mark had reached then counts for every call already running, so
  // each call's figure is the process's peak while that call ran.
  uint64_t BeginPeak() {
    std::lock_guard lock(processMu_);
    foldPeak();
    peakResettable_ = peakResettable_ && process_->ResetPeakMemory();
    uint64_t id = nextPeak_++;
    peaks_[id] = 0;
    return id;
  }
  std::optional<long> EndPeak(uint64_t id) {
    std::lock_guard lock(processMu_);
    foldPeak();
    long peak = peaks_[id];
    peaks_.erase(id);
    // Without a reset, or once the process has ended, only its lifetime
    // peak is known.
    if (!peakResettable_ || peak == 0) return process_->PeakMemoryKiB();
    return peak;
  }

  // Ends the process, at once (SIGKILL) or with SIGTERM first, saying why
  // to the calls it fails.
  void End(std::string why, bool atOnce) {
    std::lock_guard lock(processMu_);
    if (endedBecause_.empty()) endedBecause_ = std::move(why);
    if (atOnce)
      process_->Kill();
    else
      process_->Stop(std::chrono::seconds(1));
  }
  std::string EndedBecause() {
    std::lock_guard lock(processMu_);
    return endedBecause_;
  }

  // Held under Front::mu_: the calls using this process, and whether (and
  // how) it is to end once they are done.
  int calls = 0;
  bool retired = false;
  bool killWhenDone = false;
  std::string retiredBecause;

 private:
  void foldPeak() {
    if (!process_->Wait(std::chrono::milliseconds(0))) {
      std::optional<long> mark = process_->PeakMemoryKiB();
      if (mark)
        for (auto& [id, peak] : peaks_) peak = std::max(peak, *mark);
    }
  }

  std::mutex processMu_;  // process_'s state, endedBecause_, peaks_
  std::unique_ptr<FunctionProcess> process_;
  std::string endedBecause_;
  std::map<uint64_t, long> peaks_;  // per call running: its peak so far, in KiB
  uint64_t nextPeak_ = 0;
  bool peakResettable_ = true;
  uint16_t port_;
  std::mutex connMu_;
  std::vector<std::unique_ptr<rpc::HostConnection>> idle_;
};

// A Host header or Origin naming this machine's loopback address. Anything
// else is a page elsewhere reaching in (through a browser, or a name
// rebound to 127.0.0.1), which the front refuses.
bool isLoopbackName(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string name = host;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(0, close + 1);
    std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool isLoopbackOrigin(const std::string& origin) {
  for (std::string scheme : {"http://", "https://"}) {
    if (origin.rfind(scheme, 0) != 0) continue;
    std::string host = origin.substr(scheme.size());
    return host.find('/') == std::string::npos && isLoopbackName(host);
  }
  return false;
}

// What the access log says of the request being served on this thread.
struct LogEntry {
  bool routed = false;
  Clock::time_point start;
  std::string note;
};
thread_local LogEntry logEntry;

class Front {
 public:
  explicit Front(const Options& o) : o_(o), noInput_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  ~Front() {
    if (noInput_ >= 0) ::close(noInput_);
  }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // The first process, before the front opens: a function that cannot
  // start is an error at once.
  bool StartFirst() {
    auto [instance, failure] = startInstance();
    if (!instance) {
      text::WriteAll(2, "invoke: " + failure + "\n");
      return false;
    }
    std::lock_guard lock(mu_);
    adopt(std::move(instance));
    return true;
  }

  // Starts function processes as requests need them, and ends retired
  // ones once their last call is done, until RequestStop. Runs on the main
  // thread, which lives as long as the command: a process it starts dies
  // with it (Options::parentDeathSignal).
  void RunStarter() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return startWanted_ || stopping_ || !toEnd_.empty(); });
      if (stopping_) break;
      if (!toEnd_.empty()) {
        std::vector<std::shared_ptr<Instance>> ending;
        ending.swap(toEnd_);
        lock.unlock();
        for (auto& instance : ending)
          instance->End(instance->retiredBecause, instance->killWhenDone);
        ending.clear();
        lock.lock();
        continue;
      }
      lock.unlock();
      auto [instance, failure] = startInstance();
      lock.lock();
      startWanted_ = false;
      if (instance && !stopping_)
        adopt(std::move(instance));
      else
        startFailure_ = failure;
      ++starts_;
      changed_.notify_all();
    }
  }

  // Refuses new calls and ends RunStarter. Notifies under the lock: the
  // caller (the signal thread) touches nothing of the front afterwards,
  // and the main thread may destroy it as soon as the lock is free.
  void RequestStop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }

  // After RunStarter: ends every process, so that calls in flight answer
  // at once.
  void EndProcesses() {
    std::vector<std::shared_ptr<Instance>> live;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      current_.reset();
      for (auto& weak : all_)
        if (auto instance = weak.lock()) live.push_back(std::move(instance));
      all_.clear();
      toEnd_.clear();
    }
    changed_.notify_all();
    for (auto& instance : live) instance->End("the local host is stopping", false);
  }

  // Serves one POST: its event is `payload`.
  void Handle(const httplib::Request& req, record::Bytes payload, httplib::Response& res);

 private:
  std::pair<std::shared_ptr<Instance>, std::string> startInstance();
  void adopt(std::shared_ptr<Instance> instance) {
    current_ = instance;
    all_.erase(std::remove_if(all_.begin(), all_.end(), [](auto& w) { return w.expired(); }),
               all_.end());
    all_.push_back(instance);
  }
  // The process for one call, counted as in use until release.
  std::shared_ptr<Instance> acquire(std::string& failure, bool& stopping);
  void release(const std::shared_ptr<Instance>& instance) {
    std::lock_guard lock(mu_);
    if (--instance->calls == 0 && instance->retired) {
      toEnd_.push_back(instance);
      changed_.notify_all();
    }
  }
  // New calls go to a fresh process from now on; this one is ended (at
  // once, or with SIGTERM first) when its last call has finished. How many
  // calls besides the caller's still run on it.
  int retire(const std::shared_ptr<Instance>& instance, std::string why, bool kill) {
    std::lock_guard lock(mu_);
    if (current_ == instance) current_.reset();
    if (!instance->retired) {
      instance->retired = true;
      instance->retiredBecause = std::move(why);
    }
    instance->killWhenDone = instance->killWhenDone || kill;
    return instance->calls - 1;
  }

  const Options& o_;
  int noInput_;  // the functions' standard input
  Watchdog watchdog_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> seq_{0};

  std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<Instance> current_;             // the process new calls go to
  std::vector<std::weak_ptr<Instance>> all_;      // every process still held
  std::vector<std::shared_ptr<Instance>> toEnd_;  // retired, their calls done
  bool startWanted_ = false;
  uint64_t starts_ = 0;
  std::string startFailure_;
  bool stopping_ = false;
};

std::pair<std::shared_ptr<Instance>, std::string> Front::startInstance() {
  uint16_t port = freeLoopbackPort();
  if (port == 0) return {nullptr, "no free loopback port"};
  FunctionProcess::Options start;
  start.executable = o_.executable;
  start.env = {{"_LAMBDA_SERVER_PORT", std::to_string(port)},
               {"FUNCTION_NAME", o_.functionName},
               {"FUNCTION_VERSION", o_.functionVersion},
               {"FUNCTION_MEMORY_SIZE", std::to_string(o_.memory)}};
  start.stdinFd = noInput_;
  start.stdoutFd = 2;
  start.ownProcessGroup = true;
  start.parentDeathSignal = SIGKILL;
  auto [process, err] = FunctionProcess::Start(start);
  if (err) return {nullptr, err->Error()};
  auto [conn, waitErr] = process->WaitAccepting(port);
  if (waitErr) return {nullptr, waitErr->Error()};
  return {std::make_shared<Instance>(std::move(process), port, std::move(conn)), ""};
}

std::shared_ptr<Instance> Front::acquire(std::string& failure, bool& stopping) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) {
      stopping = true;
      failure = "the local host is stopping";
      return nullptr;
    }
    if (current_) {
      // A process that died between calls is replaced before this one.
      if (current_->Ending(std::chrono::milliseconds(0)).empty()) {
        ++current_->calls;
        return current_;
      }
      current_.reset();
    }
    uint64_t seen = starts_;
    if (!startWanted_) {
      startWanted_ = true;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return starts_ != seen || stopping_; });
    if (!current_ && !stopping_) {
      failure = startFailure_;
      return nullptr;
    }
  }
}

// A request id that is sent back in a header and written to the log may
// hold printable characters only.
bool isPrintableId(const std::string& id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b != 0x7f;
  });
}

void Front::Handle(const httplib::Request& req, record::Bytes payload, httplib::Response& res) {
  std::string requestId = req.get_header_value("X-Request-Id");
  if (!isPrintableId(requestId)) {
    logEntry.note = "refused: X-Request-Id holds a control byte";
    sendError(res, 400,
              "X-Request-Id may hold printable characters only: it is sent back in the answer "
              "and written to the log",
              "BadRequest");
    return;
  }
  if (requestId.empty())
    requestId = text::Sprintf("invoke-%d-%d", static_cast<int>(::getpid()),
                              static_cast<int64_t>(++requests_));
  res.set_header("X-Request-Id", requestId);
  logEntry.note = "request " + requestId;

  std::chrono::nanoseconds deadline = o_.deadline;
  if (req.has_header("X-Invoke-Deadline")) {
    std::string given = req.get_header_value("X-Invoke-Deadline");
    std::optional<std::chrono::nanoseconds> d = parseDuration(given);
    if (!d) {
      sendError(
          res, 400,
          "X-Invoke-Deadline wants a duration such as 250ms, 3s or 1.5m, not \"" + given + "\"",
          "BadRequest");
      return;
    }
    deadline = *d;
  }

  std::string failure;
  bool stopping = false;
  std::shared_ptr<Instance> instance = acquire(failure, stopping);
  if (!instance) {
    logEntry.note += ": " + failure;
    sendError(res, stopping ? 503 : 502, failure, stopping ? "Stopping" : "FunctionUnavailable");
    return;
  }
  // The call holds the process until the answer is made.
  struct Hold {
    Front& front;
    const std::shared_ptr<Instance>& instance;
    ~Hold() { front.release(instance); }
  } hold{*this, instance};

  CallOutcome outcome;
  uint64_t peak = instance->BeginPeak();
  std::unique_ptr<rpc::HostConnection> conn = instance->Take(failure);
  if (conn) {
    messages::InvokeRequest call = buildRequest(o_, std::move(payload), requestId, deadline);
    outcome = callInvoke(*conn, watchdog_, ++seq_, call, callLimit(Clock::now(), deadline));
    if (outcome.reusable) instance->GiveBack(std::move(conn));
  } else {
    outcome.kind = CallOutcome::Kind::Failed;
    outcome.failure = failure;
  }
  std::string memory = memoryText(instance->EndPeak(peak), o_.memory);
  if (!memory.empty()) memory = ", " + memory;

  switch (outcome.kind) {
    case CallOutcome::Kind::Replied: {
      if (const auto& report = outcome.reply.Error) {
        HttpError body;
        body.Message = report->Message;
        body.Type = report->Type;
        body.StackTrace = report->StackTrace;
        body.ShouldExit = report->ShouldExit;
        logEntry.note += ": error report of type " + report->Type;
        if (report->ShouldExit) {
          // The platform would not send this process another call.
          retire(instance, "request " + requestId + " reported that the process should exit",
                 false);
          logEntry.note += ", the function process will be replaced";
        }
        logEntry.note += memory;
        sendError(res, 500, std::move(body));
        return;
      }
      std::string reply(outcome.reply.Payload.begin(), outcome.reply.Payload.end());
      if (o_.pretty) reply = prettyJson(reply) + "\n";
      logEntry.note += memory;
      res.status = 200;
      res.set_content(reply, "application/json");
      return;
    }
    case CallOutcome::Kind::Refused:
      logEntry.note += ": " + outcome.failure;
      sendError(res, 502, "the function refused the call: " + outcome.failure, "CallFailed");
      return;
    case CallOutcome::Kind::TimedOut: {
      // As the platform does, the timed-out process is ended; calls still
      // running on it finish first, each within its own deadline, and new
      // ones go to a fresh process meanwhile.
      std::string why = "request " + requestId + " timed out";
      int others = retire(instance, why, true);
      std::string ended = "the function process was ended";
      if (others == 0)
        instance->End(why, true);
      else
        ended = text::Sprintf(
            "the function process is replaced, and ended once the %d other call%s on it finish%s",
            static_cast<int64_t>(others), others == 1 ? "" : "s", others == 1 ? "es" : "");
      std::string message = "the call timed out after " + durationText(outcome.took) +
                            " (deadline " + deadlineText(deadline) + "); " + ended;
      logEntry.note += ": " + message;
      sendError(res, 504, message, "Timeout");
      return;
    }
    case CallOutcome::Kind::Failed: {
      std::string ending = instance->Ending(std::chrono::seconds(1));
      std::string message;
      if (ending.empty()) {
        // The process runs but its connection failed: it is not trusted
        // with another call.
        retire(instance, "its connection failed", true);
        message = "the call failed: " + outcome.failure;
      } else if (std::string why = instance->EndedBecause(); !why.empty()) {
        retire(instance, why, true);
        message = "the function process was ended during the call: " + why;
      } else {
        retire(instance, "it " + ending, true);
        message = "the function " + ending + " during the call";
      }
      logEntry.note += ": " + message + memory;
      sendError(res, 502, message, ending.empty() ? "CallFailed" : "FunctionDied");
      return;
    }
  }
}

bool isAnyOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view other) {
    return name.size() == other.size() &&
           std::equal(name.begin(), name.end(), other.begin(),
                      [](char a, char b) { return (a | 0x20) == (b | 0x20); });
  });
}

// The head of a request the front has read, as cpp-httplib is given it:
// the request line and fields as received, less those of the framing (the
// front has read the body; Content-Length gives its size, when the request
// had a body) and less Content-Type, so that the library reads every body
// as bytes: the event is the body whatever its type (a form type would be
// cut at 8 KiB, a multipart one taken apart).
std::string headForLibrary(const HttpHead& head, size_t bodySize) {
  std::string out = head.method + " " + head.target + " " + head.version + "\r\n";
  for (const auto& [name, value] : head.fields)
    if (!isAnyOf(name, {"content-length", "transfer-encoding", "expect", "content-type"}))
      out.append(name).append(": ").append(value).append("\r\n");
  if (head.contentLength || head.chunked)
    out += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  return out + "\r\n";
}

// A request handed on by the front, in memory: httplib reads its head and
// body from here and writes its answer here.
class ExchangeStream : public httplib::Stream {
 public:
  explicit ExchangeStream(const HttpExchange& exchange)
      : exchange_(exchange), head_(headForLibrary(exchange.head, exchange.body.size())) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    std::string_view from;
    const std::string& head = head_;
    const std::vector<std::string>& blocks = exchange_.body.blocks();
    if (headAt_ < head.size()) {
      from = std::string_view(head).substr(headAt_);
    } else {
      while (block_ < blocks.size() && blockAt_ == blocks[block_].size()) {
        ++block_;
        blockAt_ = 0;
      }
      if (block_ < blocks.size()) from = std::string_view(blocks[block_]).substr(blockAt_);
    }
    size_t n = std::min(size, from.size());
    std::memcpy(ptr, from.data(), n);
    (headAt_ < head.size() ? headAt_ : blockAt_) += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  // The front listens on the loopback address alone.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  std::string TakeOutput() { return std::move(out_); }

 private:
  const HttpExchange& exchange_;
  std::string head_;
  size_t headAt_ = 0;
  size_t block_ = 0;  // the body's block being read, and where in it
  size_t blockAt_ = 0;
  std::string out_;
};

// cpp-httplib's server without its sockets: it reads each request that the
// front hands on and makes its answer.
class ExchangeServer : public httplib::Server {
 public:
  HttpAnswer Answer(const HttpExchange& exchange) {
    ExchangeStream stream(exchange);
    bool closed = false;
    bool answered = process_request(stream, exchange.lastOnConnection, closed, nullptr);
    return {stream.TakeOutput(), !answered || closed || exchange.lastOnConnection};
  }
};

// The JSON report of an error status made outside a handler.
std::string errorJson(const std::string& message, const std::string& type) {
  httplib::Response res;
  sendError(res, 0, message, type);
  return res.body;
}

}  // namespace

int serve(const Options& o) {
  // Stop signals are taken by one thread with sigwait; every thread made
  // from here on has them blocked. A broken HTTP client must not end the
  // command.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Front front(o);
  if (!front.StartFirst()) return kExitFailure;

  auto log = [&o](const std::string& line) {
    if (!o.quiet) text::WriteAll(2, line + "\n");
  };

  ExchangeServer server;
  server.set_keep_alive_max_count(kMaxRequestsPerConnection);
  server.set_keep_alive_timeout(HttpTimeouts{}.idle.count() / 1000);
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    logEntry = LogEntry{true, Clock::now(), ""};
    std::string host = req.get_header_value("Host");
    std::string origin = req.get_header_value("Origin");
    if (!host.empty() && !isLoopbackName(host)) {
      logEntry.note = "refused: Host " + host;
      sendError(res, 403, "requests for host " + host + " are refused: this front serves 127.0.0.1",
                "Forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && !isLoopbackOrigin(origin)) {
      logEntry.note = "refused: Origin " + origin;
      sendError(res, 403, "requests from pages of origin " + origin + " are refused", "Forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "POST") {
      logEntry.note = "refused: not a POST";
      res.set_header("Allow", "POST");
      sendError(res, 405, "send the event with POST, not " + req.method, "MethodNotAllowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The front hands Content-Length on exactly when the request had a body.
    if (!req.has_header("Content-Length")) {
      logEntry.note = "refused: no body";
      sendError(res, 400,
                "a POST carries the event as its body, and this one has none: send it with "
                "Content-Length or chunked",
                "BadRequest");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The body is read straight into the event.
  server.Post(".*", [&front](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& read) {
    record::Bytes payload;
    payload.reserve(req.get_header_value<uint64_t>("Content-Length"));
    read([&payload](const char* data, size_t n) {
      payload.insert(payload.end(), data, data + n);
      return true;
    });
    front.Handle(req, std::move(payload), res);
  });
  // A status that cpp-httplib chose itself (a method it does not know, say)
  // still gets the JSON report.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string message;
        if (res.status == 400 && !req.method.empty() && req.method != "POST") {
          res.set_header("Allow", "POST");
          message = "send the event with POST, not " + printable(req.method);
          sendError(res, 405, message, "MethodNotAllowed");
        } else {
          message = text::Sprintf("the HTTP library refused the request with status %d",
                                  static_cast<int64_t>(res.status));
          sendError(res, res.status, message, "BadRequest");
        }
        logEntry.note = "refused: " + message;
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_logger([&log](const httplib::Request& req, const httplib::Response& res) {
    std::string request = req.path.empty() ? req.method : req.method + " " + req.path;
    std::string line = "invoke: \"" + printable(request) + "\" " + std::to_string(res.status);
    if (logEntry.routed) line += " in " + durationText(Clock::now() - logEntry.start);
    if (!logEntry.note.empty()) line += ", " + logEntry.note;
    log(line);
    logEntry = LogEntry{};
  });

  HttpFront::Handlers handlers;
  handlers.serve = [&server](HttpExchange&& exchange) { return server.Answer(exchange); };
  handlers.refusalBody = [](const HttpRefusal& refusal) {
    return errorJson(refusal.message, refusal.type);
  };
  handlers.refused = [&log](const std::string& request, const HttpRefusal& refusal) {
    log(text::Sprintf("invoke: \"%s\" %d, refused: %s", request,
                      static_cast<int64_t>(refusal.status), refusal.message));
  };
  handlers.trouble = [](const std::string& message) {
    text::WriteAll(2, "invoke: " + message + "\n");
  };
  HttpFront http(std::move(handlers), HttpLimits{}, HttpTimeouts{}, kMaxCallsAtOnce,
                 kMaxRequestsPerConnection);

  auto [port, failure] = http.Listen(o.servePort.value_or(0));
  if (port == 0) {
    std::string where = "127.0.0.1";
    if (o.servePort.value_or(0) != 0) where += ":" + std::to_string(*o.servePort);
    text::WriteAll(2, "invoke: cannot listen on " + where + ": " + failure + "\n");
    front.EndProcesses();
    return kExitFailure;
  }
  text::WriteAll(2, text::Sprintf("invoke: serving %s on http://127.0.0.1:%d/ (Ctrl-C stops)\n",
                                  o.executable, static_cast<int64_t>(port)));

  // A stop signal ends the starter's loop; a second one ends the command at
  // once (its function processes die with it).
  std::thread signals([&front, stops] {
    int sig = 0;
    if (::sigwait(&stops, &sig) != 0) return;
    text::WriteAll(2, "invoke: " + describeSignal(sig) + ": stopping\n");
    front.RequestStop();
    if (::sigwait(&stops, &sig) == 0) ::_exit(128 + sig);
  });
  signals.detach();

  std::thread listener([&http] { http.Run(); });
  front.RunStarter();
  front.EndProcesses();
  http.Stop();
  listener.join();
  text::WriteAll(2, "invoke: stopped\n");
  return kExitSuccess;
}

}  // namespace cloudfunction::invoke
