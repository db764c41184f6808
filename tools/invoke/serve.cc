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

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace json = cloudfunction::json;
namespace messages = cloudfunction::messages;
namespace record = cloudfunction::record;
namespace rpc = cloudfunction::rpc;
namespace text = cloudfunction::text;

namespace cloudfunction::invoke {
namespace {

// Requests served at once; more wait for a thread.
constexpr size_t kServeThreads = 32;
// The largest request body taken (413 beyond).
constexpr size_t kMaxBody = size_t{64} << 20;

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
// requests that call it; the last one to let go of a replaced process
// stops it.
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
  std::optional<long> PeakKiB() {
    std::lock_guard lock(processMu_);
    return process_->PeakMemoryKiB();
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
  pid_t Pid() const { return process_->Pid(); }

 private:
  std::mutex processMu_;  // process_'s state, endedBecause_
  std::unique_ptr<FunctionProcess> process_;
  std::string endedBecause_;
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

  // Starts function processes as requests need them, until RequestStop. Runs on
  // the main thread, which lives as long as the command: a process it
  // starts dies with it (Options::parentDeathSignal).
  void RunStarter() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return startWanted_ || stopping_; });
      if (stopping_) break;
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
    }
    changed_.notify_all();
    for (auto& instance : live) instance->End("the local host is stopping", false);
  }

  void Handle(const httplib::Request& req, httplib::Response& res);

 private:
  std::pair<std::shared_ptr<Instance>, std::string> startInstance();
  void adopt(std::shared_ptr<Instance> instance) {
    current_ = instance;
    all_.erase(std::remove_if(all_.begin(), all_.end(), [](auto& w) { return w.expired(); }),
               all_.end());
    all_.push_back(instance);
  }
  std::shared_ptr<Instance> acquire(std::string& failure, bool& stopping);
  void retire(const std::shared_ptr<Instance>& instance) {
    std::lock_guard lock(mu_);
    if (current_ == instance) current_.reset();
  }

  const Options& o_;
  int noInput_;  // the functions' standard input
  Watchdog watchdog_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> seq_{0};

  std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<Instance> current_;         // the process new calls go to
  std::vector<std::weak_ptr<Instance>> all_;  // every process still held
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
      if (current_->Ending(std::chrono::milliseconds(0)).empty()) return current_;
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

void Front::Handle(const httplib::Request& req, httplib::Response& res) {
  std::string requestId = req.get_header_value("X-Request-Id");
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
  auto memory = [&] {
    std::string m = memoryText(instance->PeakKiB(), o_.memory);
    return m.empty() ? "" : ", " + m;
  };

  CallOutcome outcome;
  std::unique_ptr<rpc::HostConnection> conn = instance->Take(failure);
  if (conn) {
    messages::InvokeRequest call = buildRequest(o_, req.body, requestId, deadline);
    outcome = callInvoke(*conn, watchdog_, ++seq_, call, callLimit(Clock::now(), deadline));
    if (outcome.reusable) instance->GiveBack(std::move(conn));
  } else {
    outcome.kind = CallOutcome::Kind::Failed;
    outcome.failure = failure;
  }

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
          retire(instance);
          logEntry.note += ", the function process will be replaced";
        }
        logEntry.note += memory();
        sendError(res, 500, std::move(body));
        return;
      }
      std::string payload(outcome.reply.Payload.begin(), outcome.reply.Payload.end());
      if (o_.pretty) payload = prettyJson(payload) + "\n";
      logEntry.note += memory();
      res.status = 200;
      res.set_content(payload, "application/json");
      return;
    }
    case CallOutcome::Kind::Refused:
      logEntry.note += ": " + outcome.failure;
      sendError(res, 502, "the function refused the call: " + outcome.failure, "CallFailed");
      return;
    case CallOutcome::Kind::TimedOut: {
      retire(instance);
      instance->End("request " + requestId + " timed out", true);
      std::string message = "the call timed out after " + durationText(outcome.took) +
                            " (deadline " + deadlineText(deadline) +
                            "); the function process was ended";
      logEntry.note += ": " + message;
      sendError(res, 504, message, "Timeout");
      return;
    }
    case CallOutcome::Kind::Failed: {
      retire(instance);
      std::string ending = instance->Ending(std::chrono::seconds(1));
      std::string message;
      if (ending.empty()) {
        // The process runs but its connection failed: it is not trusted
        // with another call.
        instance->End("its connection failed", true);
        message = "the call failed: " + outcome.failure;
      } else if (std::string why = instance->EndedBecause(); !why.empty()) {
        message = "the function process was ended during the call: " + why;
      } else {
        message = "the function " + ending + " during the call";
      }
      logEntry.note += ": " + message + memory();
      sendError(res, 502, message, ending.empty() ? "CallFailed" : "FunctionDied");
      return;
    }
  }
}

// Why 127.0.0.1:port cannot be listened on, found by trying.
std::string bindFailure(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reason = "the HTTP library refused it";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    reason = std::strerror(errno);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  ::close(fd);
  return reason;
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

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServeThreads); };
  server.set_payload_max_length(kMaxBody);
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
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post(".*", [&front](const httplib::Request& req, httplib::Response& res) {
    front.Handle(req, res);
  });
  if (!o.quiet) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::string line = text::Sprintf("invoke: \"%s %s\" %d", req.method, req.path, res.status);
      if (logEntry.routed) line += " in " + durationText(Clock::now() - logEntry.start);
      if (!logEntry.note.empty()) line += ", " + logEntry.note;
      text::WriteAll(2, line + "\n");
      logEntry = LogEntry{};
    });
  }

  int port = o.servePort.value_or(0);
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      text::WriteAll(2, "invoke: cannot listen on 127.0.0.1: " + bindFailure(0) + "\n");
      front.EndProcesses();
      return kExitFailure;
    }
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    text::WriteAll(2, text::Sprintf("invoke: cannot listen on 127.0.0.1:%d: %s\n", port,
                                    bindFailure(static_cast<uint16_t>(port))));
    front.EndProcesses();
    return kExitFailure;
  }
  text::WriteAll(2, text::Sprintf("invoke: serving %s on http://127.0.0.1:%d/ (Ctrl-C stops)\n",
                                  o.executable, port));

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

  std::thread listener([&server] { server.listen_after_bind(); });
  front.RunStarter();
  front.EndProcesses();
  server.stop();
  listener.join();
  text::WriteAll(2, "invoke: stopped\n");
  return kExitSuccess;
}

}  // namespace cloudfunction::invoke
