// invoke: the local host. Starts a function executable on a free loopback
// port (or connects to one already running), waits until it accepts, and
// sends it an Invoke, a Ping, or a series of Invokes over several
// connections. The reply payload goes to standard output and an error
// report to standard error; the function's own output passes through.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloudfunction/text/format.h"
#include "function_process.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace messages = cloudfunction::messages;
namespace rpc = cloudfunction::rpc;
namespace text = cloudfunction::text;
namespace invoke = cloudfunction::invoke;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitErrorReport = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;

constexpr const char* kUsage = R"(usage: invoke [options] EXECUTABLE [EVENT]
       invoke [options] --port PORT [EVENT]

Starts the function EXECUTABLE on a free loopback port (or connects to the
function listening on 127.0.0.1:PORT), sends it one Invoke with the JSON
EVENT (read from standard input when EVENT is not given) and prints the
reply payload. An error report goes to standard error and makes the exit
status 1. The function's standard output and error pass through.

options:
  --port PORT              use the function already listening on PORT
  --deadline DURATION      time the invocation has (default 5s): 250ms, 3s, 1m
  --request-id ID          RequestId (default: invoke-PID-N)
  --trace-id ID            TraceId
  --function-name NAME     FunctionName (default: the executable's file name)
  --function-version V     FunctionVersion (default: $LATEST)
  --namespace NS           Namespace
  --memory MB              MemoryLimitInMb (default 128)
  --time-limit MS          TimeLimitInMs (default: the deadline)
  --client-context JSON    ClientContext, as JSON text
  --env NAME=VALUE         a variable of the invocation's environment (repeatable)
  --env-json JSON          the invocation's environment as raw JSON text
  --ping                   send a Ping and print its round trip instead
  --repeat N               send N Invokes and print calls/s and round-trip
                           percentiles (the function's standard output is dropped)
  --connections C          spread --repeat over C connections (default 1)
  -h, --help               this text

exit status: 0 success, 1 error report, 2 usage, 3 the function could not be
started or reached, or the call failed.
)";

struct Options {
  std::string executable;
  std::optional<uint16_t> port;
  std::optional<std::string> event;
  std::chrono::nanoseconds deadline = std::chrono::seconds(5);
  std::string requestId;
  std::string traceId;
  std::optional<std::string> functionName;
  std::string functionVersion = "$LATEST";
  std::string ns;
  int32_t memory = 128;
  std::optional<int32_t> timeLimit;
  std::string clientContext;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> envJson;
  bool ping = false;
  long repeat = 0;
  long connections = 1;
};

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "invoke: " << message << "\n(invoke --help shows the options)\n";
  std::exit(kExitUsage);
}

long parseNumber(const std::string& text, const std::string& option, long min, long max) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max)
    usageError(option + " wants a number from " + std::to_string(min) + " to " +
               std::to_string(max) + ", not \"" + text + "\"");
  return value;
}

std::chrono::nanoseconds parseDuration(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
    ++digits;
  std::string unit = text.substr(digits);
  double scale = unit == "ms" ? 1e6 : unit == "s" || unit.empty() ? 1e9 : unit == "m" ? 60e9 : 0;
  char* end = nullptr;
  double value = std::strtod(text.substr(0, digits).c_str(), &end);
  if (digits == 0 || scale == 0 || *end != '\0')
    usageError("--deadline wants a duration such as 250ms, 3s or 1m, not \"" + text + "\"");
  return std::chrono::nanoseconds(static_cast<long long>(value * scale));
}

Options parseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " wants a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--port") {
      o.port = static_cast<uint16_t>(parseNumber(value(), arg, 1, 65535));
    } else if (arg == "--deadline") {
      o.deadline = parseDuration(value());
    } else if (arg == "--request-id") {
      o.requestId = value();
    } else if (arg == "--trace-id") {
      o.traceId = value();
    } else if (arg == "--function-name") {
      o.functionName = value();
    } else if (arg == "--function-version") {
      o.functionVersion = value();
    } else if (arg == "--namespace") {
      o.ns = value();
    } else if (arg == "--memory") {
      o.memory = static_cast<int32_t>(parseNumber(value(), arg, 0, INT32_MAX));
    } else if (arg == "--time-limit") {
      o.timeLimit = static_cast<int32_t>(parseNumber(value(), arg, 0, INT32_MAX));
    } else if (arg == "--client-context") {
      o.clientContext = value();
    } else if (arg == "--env") {
      std::string pair = value();
      size_t eq = pair.find('=');
      if (eq == std::string::npos) usageError("--env wants NAME=VALUE, not \"" + pair + "\"");
      o.env.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "--env-json") {
      o.envJson = value();
    } else if (arg == "--ping") {
      o.ping = true;
    } else if (arg == "--repeat") {
      o.repeat = parseNumber(value(), arg, 1, 100000000);
    } else if (arg == "--connections") {
      o.connections = parseNumber(value(), arg, 1, 10000);
    } else if (arg == "--") {
      for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      usageError("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  size_t next = 0;
  if (!o.port) {
    if (positional.empty()) usageError("name the function EXECUTABLE, or give --port");
    o.executable = positional[next++];
  }
  if (next < positional.size()) o.event = positional[next++];
  if (next < positional.size()) usageError("unexpected argument \"" + positional[next] + "\"");
  if (!o.env.empty() && o.envJson) usageError("give --env or --env-json, not both");
  return o;
}

// A JSON string holding `text`.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

messages::InvokeRequest buildRequest(const Options& o, const std::string& event) {
  messages::InvokeRequest req;
  req.Payload.assign(event.begin(), event.end());
  req.RequestId = o.requestId;
  req.TraceId = o.traceId;
  auto deadline = std::chrono::system_clock::now() + o.deadline;
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  req.Deadline.Seconds = since.count() / 1000000000;
  req.Deadline.Nanos = since.count() % 1000000000;
  req.FunctionName = o.functionName.value_or("");
  req.FunctionVersion = o.functionVersion;
  req.Namespace = o.ns;
  req.MemoryLimitInMb = o.memory;
  req.TimeLimitInMs = o.timeLimit.value_or(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(o.deadline).count()));
  req.ClientContext.assign(o.clientContext.begin(), o.clientContext.end());
  if (o.envJson) {
    req.Environment = *o.envJson;
  } else if (!o.env.empty()) {
    req.Environment = "{";
    for (size_t i = 0; i < o.env.size(); ++i) {
      if (i > 0) req.Environment += ",";
      req.Environment += jsonString(o.env[i].first) + ":" + jsonString(o.env[i].second);
    }
    req.Environment += "}";
  }
  return req;
}

int fail(const std::string& message) {
  std::cerr << "invoke: " << message << "\n";
  return kExitFailure;
}

rpc::Request request(const char* serviceMethod, uint64_t seq) {
  rpc::Request header;
  header.ServiceMethod = serviceMethod;
  header.Seq = seq;
  return header;
}

int invokeOnce(rpc::HostConnection& client, const messages::InvokeRequest& req) {
  rpc::Response header;
  messages::InvokeResponse reply;
  if (errors::Error err = client.Call(request("Function.Invoke", 1), req, header, reply))
    return fail(err->Error());
  if (!header.Error.empty()) return fail("the call failed: " + header.Error);
  std::string payload(reply.Payload.begin(), reply.Payload.end());
  if (!payload.empty()) text::WriteAll(1, payload + "\n");
  if (reply.Error) {
    text::WriteAll(2, invoke::describeError(*reply.Error));
    return kExitErrorReport;
  }
  return 0;
}

int ping(rpc::HostConnection& client) {
  auto start = Clock::now();
  rpc::Response header;
  messages::PingResponse reply;
  if (errors::Error err =
          client.Call(request("Function.Ping", 1), messages::PingRequest{}, header, reply))
    return fail(err->Error());
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!header.Error.empty()) return fail("the call failed: " + header.Error);
  char line[64];
  std::snprintf(line, sizeof line, "pong in %.3f ms\n", ms);
  text::WriteAll(1, line);
  return 0;
}

int repeat(const Options& o, const messages::InvokeRequest& req,
           std::unique_ptr<rpc::HostConnection> first, uint16_t port) {
  std::vector<std::unique_ptr<rpc::HostConnection>> clients;
  clients.push_back(std::move(first));
  for (long i = 1; i < o.connections; ++i) {
    std::unique_ptr<rpc::HostConnection> client;
    if (errors::Error err = rpc::HostConnection::Dial(port, client)) return fail(err->Error());
    clients.push_back(std::move(client));
  }
  std::vector<std::vector<double>> times(clients.size());
  std::atomic<long> failures{0};
  std::atomic<long> reports{0};
  std::string firstFailure;
  std::mutex failureMu;
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients.size(); ++c) {
    long calls = o.repeat / static_cast<long>(clients.size()) +
                 (static_cast<long>(c) < o.repeat % static_cast<long>(clients.size()) ? 1 : 0);
    threads.emplace_back([&, c, calls] {
      rpc::HostConnection& client = *clients[c];
      for (long i = 0; i < calls; ++i) {
        auto start = Clock::now();
        rpc::Response header;
        messages::InvokeResponse reply;
        errors::Error err =
            client.Call(request("Function.Invoke", static_cast<uint64_t>(i)), req, header, reply);
        if (!err && !header.Error.empty()) err = errors::New(header.Error);
        if (err) {
          std::lock_guard lock(failureMu);
          if (failures++ == 0) firstFailure = err->Error();
          return;
        }
        if (reply.Error) ++reports;
        times[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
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
    size_t at = static_cast<size_t>(p * static_cast<double>(all.size() - 1) + 0.5);
    return all[std::min(at, all.size() - 1)];
  };
  char line[256];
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
  if (failures > 0)
    return fail(text::Sprintf("%d connections failed: %s", failures.load(), firstFailure));
  return reports > 0 ? kExitErrorReport : 0;
}

// The function started here ends with this command, also when the command
// is interrupted or terminated.
volatile sig_atomic_t startedFunction = 0;

void stopFunctionAndDie(int sig) {
  if (startedFunction > 0) ::kill(static_cast<pid_t>(startedFunction), SIGTERM);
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
  Options o = parseOptions(argc, argv);
  if (!o.functionName && !o.executable.empty()) {
    size_t slash = o.executable.rfind('/');
    o.functionName = slash == std::string::npos ? o.executable : o.executable.substr(slash + 1);
  }
  if (o.requestId.empty()) o.requestId = text::Sprintf("invoke-%d-1", static_cast<int>(getpid()));

  std::string event;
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
    int devNull = -1;
    if (o.repeat > 0) {
      devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      start.stdoutFd = devNull;
    }
    auto [process, err] = invoke::FunctionProcess::Start(start);
    if (devNull >= 0) ::close(devNull);
    if (err) return fail(err->Error());
    function = std::move(process);
    startedFunction = function->Pid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, stopFunctionAndDie);
    auto [c, waitErr] = function->WaitAccepting(port);
    if (waitErr) return fail(waitErr->Error());
    client = std::move(c);
  }

  messages::InvokeRequest req = buildRequest(o, event);
  int status = o.ping         ? ping(*client)
               : o.repeat > 0 ? repeat(o, req, std::move(client), port)
                              : invokeOnce(*client, req);
  client.reset();
  if (function) function->Stop();
  return status;
}
