// The benchmark driver: measures the greeter against the baseline server
// (baseline_server.cc) and the minimal C program (cold_start_min.c), figure
// by figure, alternating the two in every round, and prints the table of
// medians with their ratios and goals. Run by ./bench.
//
//   bench_main --bin DIR [--earlier DIR] [--rounds N] [--only NAME,...]
//   (NAME: ping invoke throughput fresh calls cold big echo json memory behind
//   sleep stall size crash)
//
// --earlier DIR: a folder with the greeter and cf_sleeper of an earlier
// build, measured side by side with this one in the same run.
//
//   bench_main --drive PORT [--calls ping|invoke] [--conns C] [--depth D] [--seconds S]
//              [--gap-us G]
//
// --drive PORT: drives a server already running on PORT (under a profiler,
// strace or perf) with C connections and D calls in flight on each (1 and
// 1 by default) for S seconds (5), and prints the calls per second; with
// --gap-us G, one call at a time, G microseconds apart (0: back to back),
// and prints the round trip's median and 90th percentile.
//
// DIR holds greeter, bench_baseline, bench_cold_start_min and cf_sleeper;
// for the cold start of a function linked as a project links it,
// bench_greeter_shared and bench_greeter_packaged (left out when absent);
// for the crash figures cf_faulty, cf_faulty_large (the same with a large
// generated body) and cf_faulty_split (stripped, with a debug file beside).
// With BENCH_VERBOSE set, the echo figure also prints the sizes it read, and
// the sleeping-calls figure when each connection's first, middle and last
// answers came.
// The load generator sends precomputed request bytes and reads responses by
// their framing only (wire_client.h), so that it costs the greeter and the
// baseline the same.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cloudfunction/json/json.h"
#include "greeter.h"
#include "wire_client.h"

// The runtime's components, by their short names.
namespace json = cloudfunction::json;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using bench::ResponseReader;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using Figures = std::vector<double>;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which `fraction` of the values lie (nearest rank).
double percentile(std::vector<double> v, double fraction) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(v.size()));
  return v[std::min(rank, v.size() - 1)];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A server process on a loopback port of its own, its standard output and
// error discarded (the greeter prints two lines per call).
class Server {
 public:
  Server(const std::string& path, std::vector<std::string> args = {},
         std::vector<std::string> extraEnv = {})
      : port_(freePort()) {
    pid_ = spawn(path, args, port_, extraEnv);
    waitAccepting();
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Starts the executable with _LAMBDA_SERVER_PORT set; returns at once.
  static pid_t spawn(const std::string& path, const std::vector<std::string>& args, uint16_t port,
                     const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "_LAMBDA_SERVER_PORT=", 20) != 0) env.emplace_back(*e);
    env.push_back("_LAMBDA_SERVER_PORT=" + std::to_string(port));
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die("cannot start " + path + ": " + std::strerror(rc));
    return pid;
  }

 private:
  void waitAccepting() {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      int fd = bench::dialLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    die("server did not start accepting");
  }
  void stop() {
    if (pid_ <= 0) return;
    // Terminated (a profiler wrapped around a server writes its data then),
    // killed if it is still there a second later.
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  uint16_t port_;
  pid_t pid_;
};

// The calls a connection sends, Seq 1 upwards: the first brings the type
// definitions, the rest are reused in a ring.
class Calls {
 public:
  explicit Calls(std::vector<std::string> bytes) : bytes_(std::move(bytes)) {}
  const std::string& at(std::size_t i) const {
    return i == 0 ? bytes_[0] : bytes_[1 + (i - 1) % (bytes_.size() - 1)];
  }
  uint64_t seq(std::size_t i) const { return i == 0 ? 1 : 2 + (i - 1) % (bytes_.size() - 1); }

 private:
  std::vector<std::string> bytes_;
};

// One connection, one call in flight: the median and the 99th percentile
// of the round trip in microseconds over `count` calls after `warm` untimed
// ones.
std::vector<double> roundTrip(uint16_t port, const Calls& calls, std::size_t warm,
                              std::size_t count, std::size_t expectBody) {
  int fd = bench::dialLoopback(port);
  if (fd < 0) die("connect failed");
  ResponseReader reader(fd);
  std::vector<double> times;
  times.reserve(count);
  ResponseReader::Answer answer;
  for (std::size_t i = 0; i < warm + count; ++i) {
    auto t0 = Clock::now();
    if (!bench::sendAll(fd, calls.at(i)) || !reader.Next(answer)) die("call failed");
    auto t1 = Clock::now();
    if (answer.seq != calls.seq(i) || answer.failed || answer.bodySize != expectBody)
      die("unexpected answer (seq " + std::to_string(answer.seq) + ", body " +
          std::to_string(answer.bodySize) + ")");
    if (i >= warm) times.push_back(seconds(t1 - t0) * 1e6);
  }
  ::close(fd);
  return {median(times), percentile(times, 0.99)};
}

// `conns` connections with `depth` calls in flight on each (the next call
// is sent as soon as an answer arrives) for `duration`: calls per second.
double throughput(uint16_t port, const Calls& calls, int conns, int depth,
                  std::chrono::milliseconds duration) {
  std::vector<int> fds;
  for (int c = 0; c < conns; ++c) {
    int fd = bench::dialLoopback(port);
    if (fd < 0) die("connect failed");
    fds.push_back(fd);
  }
  std::atomic<uint64_t> total{0};
  std::atomic<bool> broken{false};
  std::barrier start(conns + 1);
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, fd = fds[c]] {
      ResponseReader reader(fd);
      ResponseReader::Answer answer;
      start.arrive_and_wait();
      std::size_t sent = 0, answered = 0, counted = 0;
      for (; sent < static_cast<std::size_t>(depth); ++sent)
        if (!bench::sendAll(fd, calls.at(sent))) broken = true;
      bool open = true;
      while (answered < sent) {
        if (!reader.Next(answer) || answer.failed) {
          broken = true;
          break;
        }
        ++answered;
        if (open && Clock::now() < end) {
          ++counted;
          if (!bench::sendAll(fd, calls.at(sent++))) broken = true;
        } else {
          open = false;
        }
      }
      total += counted;
    });
  }
  end = Clock::now() + duration;
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);
  if (broken) die("throughput run failed");
  return static_cast<double>(total.load()) / seconds(duration);
}

// Exec of the executable to its first Ping answer, in milliseconds.
double coldStart(const std::string& path) {
  std::vector<std::string> ping = bench::pingCalls(1);
  {
    uint16_t port = freePort();
    auto t0 = Clock::now();
    pid_t pid = Server::spawn(path, {}, port);
    int fd = -1;
    auto giveUp = t0 + std::chrono::seconds(10);
    while (fd < 0 && Clock::now() < giveUp) fd = bench::dialLoopback(port);
    if (fd < 0) die("cold start: " + path + " never accepted");
    ResponseReader reader(fd, 4096);
    ResponseReader::Answer answer;
    if (!bench::sendAll(fd, ping[0]) || !reader.Next(answer) || answer.seq != 1)
      die("cold start: no Ping answer from " + path);
    auto t1 = Clock::now();
    ::close(fd);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return seconds(t1 - t0) * 1e3;
  }
}

// The CPU time (user and system) the process has used, in seconds; with
// `systemOnly`, the system part alone.
double cpuSeconds(pid_t pid, bool systemOnly = false) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state is the 3rd field,
  // utime and stime the 14th and 15th.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < stat.size() && fields.size() < 13) {
    std::size_t space = stat.find(' ', at);
    if (space == std::string::npos) space = stat.size();
    fields.push_back(stat.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ((systemOnly ? 0 : std::atof(fields[11].c_str())) + std::atof(fields[12].c_str())) / ticks;
}

long statusValue(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}

long residentKb(pid_t pid) { return statusValue(pid, "VmRSS:"); }

struct Memory {
  double idleMb;
  double perConnKb;
  double threads = 0;    // the process's threads with the connections idle
  double idleCpuMs = 0;  // CPU the process used in one idle second with them open
};

// The resident size of a fresh process that has answered one Ping, then
// the growth per connection with `conns` connections open, each having
// answered one Ping and now idle.
Memory memory(const std::string& path, const std::vector<std::string>& args, int conns) {
  Server server(path, args);
  std::vector<std::string> ping = bench::pingCalls(1);
  auto pingOn = [&](int fd) {
    ResponseReader reader(fd, 4096);
    ResponseReader::Answer answer;
    if (!bench::sendAll(fd, ping[0]) || !reader.Next(answer)) die("memory: ping failed");
  };
  int first = bench::dialLoopback(server.port());
  pingOn(first);
  ::close(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle = residentKb(server.pid());
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = bench::dialLoopback(server.port());
    if (fd < 0) die("memory: connect failed (open files limit?)");
    pingOn(fd);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long loaded = residentKb(server.pid());
  Memory m{idle / 1024.0, static_cast<double>(loaded - idle) / conns};
  m.threads = static_cast<double>(statusValue(server.pid(), "Threads:"));
  double cpu = cpuSeconds(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  m.idleCpuMs = (cpuSeconds(server.pid()) - cpu) * 1e3;
  for (int fd : fds) ::close(fd);
  return m;
}

// A quick call sent right behind a slow one (30 ms) on the same connection
// of the sleeper: the quick call's round trip in microseconds, median and
// 90th percentile over `count` pairs; and the same call alone.
struct Behind {
  double median;
  double p90;
  double alone;
};
Behind quickBehindSlow(const std::string& sleeper, int count) {
  Server server(sleeper);
  int fd = bench::dialLoopback(server.port());
  if (fd < 0) die("behind: connect failed");
  ResponseReader reader(fd);
  ResponseReader::Answer answer;
  // Seq 1 (with the definitions) and 2: slow; Seq 4: quick.
  std::vector<std::string> slow = bench::invokeCalls(bench::invokeRequest(R"({"ms":30})"), 2);
  std::vector<std::string> quick = bench::invokeCalls(bench::invokeRequest(R"({"ms":0})"), 4);
  std::vector<double> behind, alone;
  for (int i = 0; i < count; ++i) {
    if (!bench::sendAll(fd, slow[i == 0 ? 0 : 1])) die("behind: send failed");
    auto t0 = Clock::now();
    if (!bench::sendAll(fd, quick[3]) || !reader.Next(answer)) die("behind: call failed");
    // Normally the quick call's answer; when the machine stalls the slow
    // one may come first, and then the quick one's time shows it.
    const bool slowFirst = answer.seq != 4;
    if (slowFirst && (!reader.Next(answer) || answer.seq != 4)) die("behind: quick call failed");
    auto t1 = Clock::now();
    behind.push_back(seconds(t1 - t0) * 1e6);
    if (!slowFirst && !reader.Next(answer)) die("behind: slow call failed");
    auto t2 = Clock::now();
    if (!bench::sendAll(fd, quick[3]) || !reader.Next(answer)) die("behind: call failed");
    alone.push_back(seconds(Clock::now() - t2) * 1e6);
  }
  ::close(fd);
  std::vector<double> sorted = behind;
  std::sort(sorted.begin(), sorted.end());
  return {median(behind), sorted[sorted.size() * 9 / 10], median(alone)};
}

// `total` calls sent at once over `conns` connections (pipelined), each
// asking the function to sleep `ms`: milliseconds until the last answer.
// The burst is sent twice on fresh connections to one process: the first
// finds no threads to reuse, the second finds those the first left idle.
std::pair<double, double> manySleeping(const std::string& path,
                                       const std::vector<std::string>& args, int conns, int total,
                                       int ms) {
  Server server(path, args);
  int perConn = total / conns;
  auto req = bench::invokeRequest("{\"ms\":" + std::to_string(ms) + "}");
  std::vector<std::string> calls = bench::invokeCalls(req, static_cast<std::size_t>(perConn));
  std::string all;
  for (auto& c : calls) all += c;
  auto burst = [&] {
    std::vector<int> fds;
    for (int c = 0; c < conns; ++c) fds.push_back(bench::dialLoopback(server.port()));
    std::barrier start(conns + 1);
    std::vector<Clock::time_point> last(static_cast<std::size_t>(conns));
    std::vector<Clock::time_point> firstAnswer(static_cast<std::size_t>(conns));
    std::vector<Clock::time_point> midAnswer(static_cast<std::size_t>(conns));
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c) {
      threads.emplace_back([&, c] {
        int fd = fds[static_cast<std::size_t>(c)];
        ResponseReader reader(fd);
        ResponseReader::Answer answer;
        start.arrive_and_wait();
        if (!bench::sendAll(fd, all)) broken = true;
        std::set<uint64_t> seen;
        for (int i = 0; i < perConn && !broken; ++i) {
          if (!reader.Next(answer) || answer.failed) broken = true;
          if (i == 0) firstAnswer[static_cast<std::size_t>(c)] = Clock::now();
          if (i == perConn / 2) midAnswer[static_cast<std::size_t>(c)] = Clock::now();
          seen.insert(answer.seq);
        }
        if (seen.size() != static_cast<std::size_t>(perConn)) broken = true;
        last[static_cast<std::size_t>(c)] = Clock::now();
      });
    }
    // Every connection accepted and served before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    for (int fd : fds) ::close(fd);
    if (broken) die("sleeping calls failed");
    if (std::getenv("BENCH_VERBOSE")) {
      for (int c = 0; c < conns; ++c)
        std::fprintf(stderr, "  connection %d: first answer %.1f ms, middle %.1f, last %.1f ms\n",
                     c, seconds(firstAnswer[static_cast<std::size_t>(c)] - t0) * 1e3,
                     seconds(midAnswer[static_cast<std::size_t>(c)] - t0) * 1e3,
                     seconds(last[static_cast<std::size_t>(c)] - t0) * 1e3);
    }
    return seconds(*std::max_element(last.begin(), last.end()) - t0) * 1e3;
  };
  double first = burst();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double second = burst();
  return {first, second};
}

// A 1 MB greeting event: key1 a text of words, punctuation, escapes and
// non-ASCII letters.
// Milliseconds until `count` threads have started, made by `makers`
// threads side by side; each waits until all have started, then ends.
double makeThreads(int count, int makers) {
  std::atomic<int> started{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<std::thread>> made(static_cast<std::size_t>(makers));
  auto t0 = Clock::now();
  std::vector<std::thread> makerThreads;
  for (int m = 0; m < makers; ++m) {
    makerThreads.emplace_back([&, m] {
      for (int i = m; i < count; i += makers)
        made[static_cast<std::size_t>(m)].emplace_back([&] {
          started.fetch_add(1);
          while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
  }
  while (started.load() < count) std::this_thread::yield();
  const double ms = seconds(Clock::now() - t0) * 1e3;
  done = true;
  for (auto& t : makerThreads) t.join();
  for (auto& list : made)
    for (auto& t : list) t.join();
  return ms;
}

std::string megabyteEvent() {
  const std::string piece =
      "The quick brown fox, 42 times: \\\"jumps\\\" over the lazy dog \\u00e9 ";
  std::string key1;
  while (key1.size() < (1u << 20) - 64) key1 += piece;
  return bench::greetingEvent(key1, "Hi");
}

// A greeting event whose key1 is `size` bytes of words, and the length of
// the body message that answers it: "Hello " + key1 + "!" as a JSON string,
// after the type id, the field deltas, the length and the terminator.
std::string bigKey1(std::size_t size) {
  std::string key1(size, 'a');
  for (std::size_t i = 63; i < size; i += 64) key1[i] = ' ';
  return key1;
}
std::size_t greetingPayload(std::size_t key1Size) { return key1Size + 9; }
std::size_t greetingBody(std::size_t key1Size) {
  std::size_t payload = greetingPayload(key1Size);
  std::size_t lenBytes = 0;
  for (std::size_t n = payload; n > 0; n >>= 8) ++lenBytes;
  return 2 + 1 + 1 + lenBytes + payload + 1;
}

// One call with a large event on a fresh process that has answered a Ping
// and settled: the growth of its peak resident size over its idle size, in
// multiples of the event's size, and how far above idle it is once the
// answer has been read (MB).
struct Echo {
  double peakGrowth;
  double afterMb;
};
Echo echoMemory(const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& calls, std::size_t eventSize,
                std::size_t expectBody) {
  Server server(path, args);
  int fd = bench::dialLoopback(server.port());
  if (fd < 0) die("echo: connect failed");
  ResponseReader reader(fd);
  ResponseReader::Answer answer;
  std::vector<std::string> ping = bench::pingCalls(1);
  {
    // A Ping on a connection of its own leaves this one's first call to
    // carry the definitions.
    int first = bench::dialLoopback(server.port());
    ResponseReader pingReader(first, 4096);
    if (!bench::sendAll(first, ping[0]) || !pingReader.Next(answer)) die("echo: ping failed");
    ::close(first);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle = residentKb(server.pid());
  // The peak so far is set back to the present size (a server may have
  // been larger while it started), so that the peak read below is this
  // call's.
  std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
  long peakBefore = statusValue(server.pid(), "VmHWM:");
  if (!bench::sendAll(fd, calls[0]) || !reader.Next(answer) || answer.failed ||
      answer.bodySize != expectBody)
    die("echo: unexpected answer (body " + std::to_string(answer.bodySize) + ")");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long peak = statusValue(server.pid(), "VmHWM:");
  long after = residentKb(server.pid());
  ::close(fd);
  if (std::getenv("BENCH_VERBOSE"))
    std::fprintf(stderr, "  %s: idle %ld KB, peak before %ld KB, peak %ld KB, after %ld KB\n",
                 path.c_str(), idle, peakBefore, peak, after);
  return {static_cast<double>(peak - idle) * 1024 / static_cast<double>(eventSize),
          static_cast<double>(after - idle) / 1024};
}

// ---- Crash reports ---------------------------------------------------------

// The CPU time that the threads of `pid` have run, in milliseconds
// (schedstat: nanoseconds on a CPU), less disturbed by a loaded machine
// than the wall time.
double cpuMillis(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code gone;  // a process that has ended counts nothing more
  for (const auto& entry : std::filesystem::directory_iterator(tasks, gone)) {
    std::ifstream in(entry.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e6;
  }
  return total;
}

// The peak resident size (KB) of `pid` and of the processes it has made,
// watched until `done`: a native fault's frames are symbolised in a copy of
// the process, which lives for a few milliseconds.
long watchPeakKb(pid_t pid, const std::atomic<bool>& done) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long peak = 0;
  while (!done.load()) {
    peak = std::max(peak, statusValue(pid, "VmHWM:"));
    // The copy is a child of the thread that faulted.
    std::error_code gone;
    for (const auto& task : std::filesystem::directory_iterator(tasks, gone)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) peak = std::max(peak, statusValue(child, "VmHWM:"));
    }
  }
  return peak;
}

// One call of `event` on a connection of its own to `server`, its round
// trip in milliseconds; the process's peak resident size during it (with
// `withCopies`, that of the copies it makes as well), above its size
// before, in `peakMb` (the peak is set back first), and the CPU time it
// took, in `cpuMs`.
double timedCall(const Server& server, const std::string& event, double& peakMb, double& cpuMs,
                 bool withCopies = false) {
  const std::string proc = "/proc/" + std::to_string(server.pid());
  std::vector<std::string> call = bench::invokeCalls(bench::invokeRequest(event), 1);
  int fd = bench::dialLoopback(server.port());
  if (fd < 0) die("crash: connect failed");
  ResponseReader reader(fd);
  ResponseReader::Answer answer;
  std::ofstream(proc + "/clear_refs") << "5";
  const long before = residentKb(server.pid());
  const double cpuBefore = cpuMillis(server.pid());
  std::atomic<bool> done{false};
  long watchedKb = 0;
  std::thread watcher;
  if (withCopies) watcher = std::thread([&] { watchedKb = watchPeakKb(server.pid(), done); });
  auto t0 = Clock::now();
  if (!bench::sendAll(fd, call[0]) || !reader.Next(answer)) die("crash: no answer to " + event);
  auto t1 = Clock::now();
  cpuMs = cpuMillis(server.pid()) - cpuBefore;
  const long peakKb =
      withCopies ? (done = true, watcher.join(), watchedKb) : statusValue(server.pid(), "VmHWM:");
  peakMb = static_cast<double>(peakKb - before) / 1024;
  ::close(fd);
  if (std::getenv("BENCH_VERBOSE")) {
    // Where the memory lies: the resident parts of the process's mappings.
    std::ifstream smaps(proc + "/smaps");
    std::string line, mapping;
    while (std::getline(smaps, line)) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
          line.find('-') < 16) {
        mapping = line;
      } else if (line.starts_with("Rss:") && std::atol(line.c_str() + 4) >= 64) {
        std::fprintf(stderr, "  %s: %s %s\n", event.c_str(), line.c_str(), mapping.c_str());
      }
    }
  }
  return seconds(t1 - t0) * 1e3;
}

const char* const kFailingEvent = R"({"op":"fail"})";  // an error value, no crash
const char* const kThrowingEvent = R"({"op":"throw","kind":"runtime_error"})";
const char* const kFaultingEvent = R"({"op":"segv"})";

// A first failing call, which settles a fresh process (its first call
// carries the type definitions, makes its first threads), and a pause.
void settle(const Server& server) {
  double peak = 0;
  double cpu = 0;
  timedCall(server, kFailingEvent, peak, cpu);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// In a fresh process of `exe`, after a first failing call that settles it:
// a failing call, the first crash report (an exception) and a later one;
// for each its round trip (ms) and peak memory growth (MB).
Figures exceptionReports(const std::string& exe) {
  Server server(exe);
  settle(server);
  Figures f(9);
  f[0] = timedCall(server, kFailingEvent, f[1], f[6]);
  f[2] = timedCall(server, kThrowingEvent, f[3], f[7]);
  f[4] = timedCall(server, kThrowingEvent, f[5], f[8]);
  return f;
}

// In a fresh process of `exe`: a failing call, then a native fault
// (SIGSEGV) in a handler, whose report answers the call before the process
// ends; round trips (ms) and peak memory growth (MB), the copy that
// symbolises included.
Figures nativeFaultReport(const std::string& exe) {
  Server server(exe);
  settle(server);
  Figures f(4);
  double cpu = 0;
  f[0] = timedCall(server, kFailingEvent, f[1], cpu);
  f[2] = timedCall(server, kFaultingEvent, f[3], cpu, true);
  return f;
}

// The median of each figure over runs that give the same figures.
Figures columnMedians(const std::vector<Figures>& runs) {
  Figures out(runs.front().size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::vector<double> column;
    for (const Figures& f : runs) column.push_back(f[i]);
    out[i] = median(column);
  }
  return out;
}

// Medians of `rounds` runs of `measure`, each on a fresh process.
Figures medianOf(int rounds, const std::function<Figures()>& measure) {
  std::vector<Figures> runs;
  for (int r = 0; r < rounds; ++r) runs.push_back(measure());
  return columnMedians(runs);
}

// The size of an executable file and the part of it that is not debug
// information (the sections named .debug_*), in MB.
std::pair<double, double> executableSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = [&](std::size_t offset, std::size_t size) {
    uint64_t v = 0;
    if (offset + size <= elf.size()) std::memcpy(&v, elf.data() + offset, size);
    return v;
  };
  if (elf.size() < 64 ||
      elf.compare(0, 4,
                  "\x7f"
                  "ELF") != 0 ||
      elf[4] != 2)
    die("size: not a 64-bit ELF file: " + path);
  const uint64_t sections = at(0x28, 8), entrySize = at(0x3A, 2), count = at(0x3C, 2),
                 namesIndex = at(0x3E, 2);
  const uint64_t names = at(sections + namesIndex * entrySize + 0x18, 8);
  uint64_t debug = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = sections + i * entrySize;
    const uint64_t name = names + at(entry, 4);
    if (name < elf.size() && elf.compare(name, 7, ".debug_") == 0) debug += at(entry + 0x20, 8);
  }
  const double mb = 1024.0 * 1024.0;
  return {static_cast<double>(elf.size()) / mb, static_cast<double>(elf.size() - debug) / mb};
}

// MB/s of json::Unmarshal into the greeter's event; the baseline is a copy
// of the same bytes into a fresh text.
std::pair<double, double> jsonRates(const std::string& event, int reps) {
  auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) {
    DefineEvent target;
    if (json::Unmarshal(event, target)) die("json: event rejected");
    if (target.Key1.empty()) die("json: key1 missing");
  }
  auto t1 = Clock::now();
  std::size_t sum = 0;
  for (int i = 0; i < reps; ++i) {
    std::string copy(event);
    asm volatile("" : : "r"(copy.data()) : "memory");
    sum += copy.size();
  }
  auto t2 = Clock::now();
  double mb = static_cast<double>(event.size()) * reps / 1e6;
  (void)sum;
  return {mb / seconds(t1 - t0), mb / seconds(t2 - t1)};
}

// The heap allocations and system calls of the server per Invoke on one
// connection, one in flight: allocations counted by the preloaded counter
// (alloc_count.c) over `count` calls after `warm`, system calls by strace
// attached to every thread over `count` more (NaN when strace cannot
// attach).
struct PerCall {
  double allocations;
  double syscalls;
  bool slowed = false;  // counted by strace, which slows every call
  double ticks = NAN;   // of the system calls, the pool ticker's sleeps (perf only)
};

PerCall perCall(const std::string& path, const std::vector<std::string>& args,
                const std::string& counter, const Calls& calls, std::size_t warm,
                std::size_t count) {
  const std::string countFile = "/tmp/bench_alloc_count." + std::to_string(::getpid());
  Server server(path, args, {"LD_PRELOAD=" + counter, "BENCH_ALLOC_COUNT_FILE=" + countFile});
  auto readCount = [&] {
    uint64_t v = 0;
    std::ifstream in(countFile, std::ios::binary);
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
  };
  int fd = bench::dialLoopback(server.port());
  if (fd < 0) die("per call: connect failed");
  ResponseReader reader(fd);
  ResponseReader::Answer answer;
  std::size_t i = 0;
  auto run = [&](std::size_t n) {
    for (std::size_t end = i + n; i < end; ++i)
      if (!bench::sendAll(fd, calls.at(i)) || !reader.Next(answer)) die("per call: call failed");
  };
  run(warm);
  uint64_t before = readCount();
  run(count);
  PerCall out{static_cast<double>(readCount() - before) / static_cast<double>(count), NAN};
  // The system calls of every thread of the server over `count` more
  // calls: counted by the kernel's tracepoint (perf), which does not slow
  // them; strace, which does (a slowed call may count as long and move),
  // where perf cannot count.
  const std::string traceFile = countFile + "." + std::to_string(server.pid()) + ".count";
  auto traced = [&](std::vector<std::string> argStore, int settle) {
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t tracer;
    const bool started =
        posix_spawnp(&tracer, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // attached
    run(static_cast<std::size_t>(settle));                        // the tracer's own start settles
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run(count);
    ::kill(tracer, SIGINT);
    int status = 0;
    ::waitpid(tracer, &status, 0);
    return true;
  };
  const std::string pid = std::to_string(server.pid());
  if (traced({"perf", "stat", "-x", ",", "-o", traceFile, "-e",
              "raw_syscalls:sys_enter,syscalls:sys_enter_clock_nanosleep", "-p", pid},
             0)) {
    std::ifstream in(traceFile);
    for (std::string line; std::getline(in, line);) {
      const double n = std::atof(line.c_str()) / static_cast<double>(count);
      if (line.find("raw_syscalls:sys_enter") != std::string::npos && n > 0) out.syscalls = n;
      if (line.find("sys_enter_clock_nanosleep") != std::string::npos) out.ticks = n;
    }
  }
  std::remove(traceFile.c_str());
  std::vector<std::string> strace{"strace", "-f", "-c", "-o", traceFile};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/task")) {
    strace.push_back("-p");
    strace.push_back(entry.path().filename().string());
  }
  if (std::isnan(out.syscalls) && traced(strace, 200)) {
    std::ifstream in(traceFile);
    std::string line;
    double total = 0;
    bool any = false;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      for (std::size_t at = 0; at < line.size();) {
        std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        std::size_t stop = line.find(' ', start);
        if (stop == std::string::npos) stop = line.size();
        f.push_back(line.substr(start, stop - start));
        at = stop;
      }
      if (f.size() < 5 || f.back() == "total" || f.back() == "syscall" || f[0][0] == '-') continue;
      total += std::atof(f[3].c_str());
      any = true;
    }
    // The 200 settling calls count too: the trace covers count + 200.
    if (any) out.syscalls = total / static_cast<double>(count + 200);
    out.slowed = true;
  }
  if (std::getenv("BENCH_KEEP_TRACE") == nullptr) std::remove(traceFile.c_str());
  ::close(fd);
  std::remove(countFile.c_str());
  return out;
}

// Peers that pipeline Invokes and never read: the server's resident memory
// above idle at its highest while they send (MB), whether another
// connection is still answered meanwhile (1 or 0), and the memory above
// idle once they have closed and the server has been quiet for a second.
struct Stall {
  double peakMb;
  double served;
  double afterMb;
};
Stall stalledPeers(const std::string& path, int peers) {
  Server server(path);
  std::vector<std::string> ping = bench::pingCalls(1);
  {
    int first = bench::dialLoopback(server.port());
    ResponseReader reader(first, 4096);
    ResponseReader::Answer answer;
    if (!bench::sendAll(first, ping[0]) || !reader.Next(answer)) die("stall: ping failed");
    ::close(first);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle = residentKb(server.pid());
  // Greetings whose replies fill a window quickly.
  auto req = bench::invokeRequest(bench::greetingEvent(std::string(2048, 's'), "Hi"));
  std::vector<std::string> calls = bench::invokeCalls(req, 101);
  std::string more;
  for (std::size_t i = 1; i < calls.size(); ++i) more += calls[i];
  std::vector<int> fds;
  for (int p = 0; p < peers; ++p) {
    int fd = bench::dialLoopback(server.port());
    if (fd < 0 || !bench::sendAll(fd, calls[0])) die("stall: connect failed");
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
  }
  std::vector<std::size_t> at(fds.size(), 0);
  long peak = idle;
  auto progress = Clock::now();
  const auto until = Clock::now() + std::chrono::seconds(6);
  while (Clock::now() < until && Clock::now() - progress < std::chrono::milliseconds(700)) {
    for (std::size_t p = 0; p < fds.size(); ++p) {
      ssize_t n = ::send(fds[p], more.data() + at[p], more.size() - at[p], MSG_NOSIGNAL);
      if (n > 0) {
        at[p] = (at[p] + static_cast<std::size_t>(n)) % more.size();
        progress = Clock::now();
      }
    }
    peak = std::max(peak, residentKb(server.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, residentKb(server.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Another connection meanwhile.
  double served = 0;
  {
    int fd = bench::dialLoopback(server.port());
    std::vector<std::string> pings = bench::pingCalls(20);
    ResponseReader reader(fd, 4096);
    ResponseReader::Answer answer;
    served = 1;
    for (auto& p : pings)
      if (!bench::sendAll(fd, p) || !reader.Next(answer)) served = 0;
    ::close(fd);
  }
  for (int fd : fds) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long after = residentKb(server.pid());
  if (std::getenv("BENCH_VERBOSE")) {
    std::size_t fdsLeft = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"))
      ++fdsLeft;
    std::fprintf(
        stderr,
        "  stall %d: idle %ld KB, peak %ld KB, after %ld KB, %zu descriptors, %ld threads\n", peers,
        idle, peak, after, fdsLeft, statusValue(server.pid(), "Threads:"));
  }
  return {static_cast<double>(peak - idle) / 1024.0, served,
          static_cast<double>(after - idle) / 1024.0};
}

struct Row {
  std::string figure;
  std::string unit;
  double greeter;
  double baseline;
  std::string baselineName;
  // The goal: the ratio (or value) must be at most / at least `goal`.
  bool atMost;
  double goal;
  bool ratioGoal;        // compare greeter/baseline; otherwise the greeter's value
  std::string goalText;  // empty: a figure shown without a goal
  double earlier = NAN;  // the earlier design (--earlier), when measured
};

void printTable(const std::vector<Row>& rows) {
  std::printf(
      "\n| figure | greeter | baseline | ratio | goal | met | earlier design | its ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    double ratio = r.baseline > 0 ? r.greeter / r.baseline : 0;
    double v = r.ratioGoal ? ratio : r.greeter;
    bool met = r.atMost ? v <= r.goal : v >= r.goal;
    const char* metText = r.goalText.empty() ? "" : met ? "yes" : "NO";
    auto num = [](double x) {
      char buf[32];
      if (x >= 1000)
        std::snprintf(buf, sizeof buf, "%.0f", x);
      else if (x >= 100)
        std::snprintf(buf, sizeof buf, "%.1f", x);
      else
        std::snprintf(buf, sizeof buf, "%.2f", x);
      return std::string(buf);
    };
    std::string earlier, earlierRatio;
    if (!std::isnan(r.earlier)) {
      earlier = num(r.earlier) + " " + r.unit;
      if (r.baseline > 0) earlierRatio = num(r.earlier / r.baseline);
    }
    std::printf("| %s | %s %s | %s %s%s | %.2f | %s | %s | %s | %s |\n", r.figure.c_str(),
                num(r.greeter).c_str(), r.unit.c_str(), num(r.baseline).c_str(), r.unit.c_str(),
                r.baselineName.empty() ? "" : (" (" + r.baselineName + ")").c_str(), ratio,
                r.goalText.c_str(), metText, earlier.c_str(), earlierRatio.c_str());
  }
}

// Runs `measure(greeterSide)` `rounds` times for each side, alternating
// which side goes first, and returns the medians of each of the figures
// that one measurement gives.
std::pair<Figures, Figures> alternateAll(int rounds, const std::function<Figures(bool)>& measure) {
  std::vector<Figures> g, b;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      g.push_back(measure(true));
      b.push_back(measure(false));
    } else {
      b.push_back(measure(false));
      g.push_back(measure(true));
    }
  }
  return {columnMedians(g), columnMedians(b)};
}

// The same over several sides (0, 1, ...), the order rotated every round:
// the medians of each side's figures.
std::vector<Figures> rotateAll(int rounds, int sides, const std::function<Figures(int)>& measure) {
  std::vector<std::vector<Figures>> runs(static_cast<std::size_t>(sides));
  for (int r = 0; r < rounds; ++r)
    for (int i = 0; i < sides; ++i) {
      int side = (i + r) % sides;
      runs[static_cast<std::size_t>(side)].push_back(measure(side));
    }
  std::vector<Figures> out;
  for (auto& side : runs) {
    Figures m(side.front().size());
    for (std::size_t i = 0; i < m.size(); ++i) {
      std::vector<double> column;
      for (const Figures& f : side) column.push_back(f[i]);
      m[i] = median(column);
    }
    out.push_back(m);
  }
  return out;
}

// The same for a measurement that gives one figure.
std::pair<double, double> alternate(int rounds, const std::function<double(bool)>& measure) {
  auto [g, b] =
      alternateAll(rounds, [&](bool greeterSide) { return Figures{measure(greeterSide)}; });
  return {g[0], b[0]};
}

}  // namespace

// The --drive mode: load for a server that something else measures.
int drive(int argc, char** argv) {
  uint16_t port = 0;
  std::string method = "invoke";
  int conns = 1, depth = 1, gapUs = -1;
  double secs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--drive") port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (flag == "--calls") method = argv[i + 1];
    if (flag == "--conns") conns = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--depth") depth = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--seconds") secs = std::atof(argv[i + 1]);
    if (flag == "--gap-us") gapUs = std::atoi(argv[i + 1]);
  }
  if (port == 0 || (method != "ping" && method != "invoke"))
    die("usage: bench_main --drive PORT [--calls ping|invoke] [--conns C] [--depth D] "
        "[--seconds S] [--gap-us G]");
  Calls calls(
      method == "ping"
          ? bench::pingCalls(1024)
          : bench::invokeCalls(bench::invokeRequest(bench::greetingEvent("World", "Hi")), 1024));
  if (gapUs >= 0) {
    // One call at a time with a pause between, as a host with one call in
    // flight sends them: the round trip of a call after a quiet spell (or,
    // with no pause, of calls back to back, timed one by one).
    int fd = bench::dialLoopback(port);
    if (fd < 0) die("connect failed");
    ResponseReader reader(fd);
    ResponseReader::Answer answer;
    std::vector<double> times;
    const auto until = Clock::now() + std::chrono::microseconds(static_cast<long>(secs * 1e6));
    for (std::size_t i = 0; Clock::now() < until; ++i) {
      auto t0 = Clock::now();
      if (!bench::sendAll(fd, calls.at(i)) || !reader.Next(answer)) die("call failed");
      if (i > 0) times.push_back(seconds(Clock::now() - t0) * 1e6);
      if (gapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
    }
    ::close(fd);
    std::printf("%zu calls %d us apart: round trip median %.1f us, 90th percentile %.1f us\n",
                times.size(), gapUs, median(times), percentile(times, 0.9));
    return 0;
  }
  const double rate = throughput(port, calls, conns, depth,
                                 std::chrono::milliseconds(static_cast<long>(secs * 1000)));
  std::printf("%.0f calls/s\n", rate);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--drive") return drive(argc, argv);
  std::string bin;
  std::string earlierBin;
  int rounds = 5;
  std::set<std::string> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--bin") {
      bin = argv[i + 1];
    } else if (flag == "--earlier") {
      earlierBin = argv[i + 1];
    } else if (flag == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--only") {
      std::string list = argv[i + 1];
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        only.insert(list.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
  if (bin.empty()) die("usage: bench_main --bin DIR [--rounds N] [--only ping,invoke,...]");
  auto wanted = [&](const char* name) { return only.empty() || only.count(name) > 0; };
  // 1,000 connections on each side of the memory figure.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string greeter = bin + "/greeter";
  const std::string baseline = bin + "/bench_baseline";
  const std::string coldMin = bin + "/bench_cold_start_min";
  const std::string sleeper = bin + "/cf_sleeper";
  const std::string faulty = bin + "/cf_faulty";
  const std::string faultySplit = bin + "/cf_faulty_split";
  const std::string faultyLarge = bin + "/cf_faulty_large";

  const std::string event = bench::greetingEvent("World", "Hi");
  const std::size_t replyPayload = 14;  // "Hello World!" as a JSON string
  Calls pings(bench::pingCalls(1024));
  Calls invokes(bench::invokeCalls(bench::invokeRequest(event), 1024));
  // Body message lengths: type id (2 bytes), then the fields and the
  // terminator.
  const std::size_t pingBody = 2 + 1;
  const std::size_t invokeBody = 2 + 1 + 1 + replyPayload + 1;

  std::vector<Row> rows;
  auto progress = [](const char* what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::fflush(stderr);
  };

  // The sides of the figures that compare designs: 0 the greeter, 1 the
  // baseline, 2 the baseline printing the greeter's lines, 3 the earlier
  // design's greeter (with --earlier).
  const bool withEarlier = !earlierBin.empty();
  const std::string earlierGreeter = earlierBin + "/greeter";
  const std::string earlierSleeper = earlierBin + "/cf_sleeper";
  const std::vector<std::string> baselineArgs{"--invoke-payload", std::to_string(replyPayload)};
  std::vector<std::string> printingArgs = baselineArgs;
  printingArgs.insert(printingArgs.end(), {"--print", "1"});
  auto earlierOf = [&](const std::vector<Figures>& v, std::size_t i) {
    return withEarlier ? v[3][i] : NAN;
  };
  if (wanted("ping") || wanted("invoke") || wanted("throughput")) {
    Server g(greeter);
    Server b(baseline, baselineArgs);
    Server bp(baseline, printingArgs);
    std::unique_ptr<Server> e;
    if (withEarlier) e = std::make_unique<Server>(earlierGreeter);
    const Server* sides[] = {&g, &b, &bp, e.get()};
    const int count = withEarlier ? 4 : 3;
    if (wanted("ping")) {
      progress("ping round trip");
      // Round trips are short: twice the rounds, so that a disturbance of
      // the machine weighs less in the median.
      auto v = rotateAll(2 * rounds, count, [&](int side) {
        return roundTrip(sides[side]->port(), pings, 1000, 10000, pingBody);
      });
      rows.push_back({"Ping round trip, 1 connection, 1 in flight, median", "us", v[0][0], v[1][0],
                      "", true, 1.05, true, "<= 1.05", earlierOf(v, 0)});
      rows.push_back({"the same, 99th percentile", "us", v[0][1], v[1][1], "", true, 0, true, "",
                      earlierOf(v, 1)});
    }
    if (wanted("invoke")) {
      progress("invoke round trip");
      auto v = rotateAll(2 * rounds, count, [&](int side) {
        return roundTrip(sides[side]->port(), invokes, 1000, 10000, invokeBody);
      });
      rows.push_back({"Invoke round trip (greeting event), 1 connection, 1 in flight, median", "us",
                      v[0][0], v[1][0], "", true, 1.10, true, "<= 1.10", earlierOf(v, 0)});
      rows.push_back({"the same, 99th percentile", "us", v[0][1], v[1][1], "", true, 0, true, "",
                      earlierOf(v, 1)});
      rows.push_back({"the same, the baseline printing the greeter's lines", "us", v[2][0], v[1][0],
                      "", true, 0, true, ""});
    }
    if (wanted("throughput")) {
      progress("invoke throughput");
      // Calls per second, and the server's CPU time (user and system) per
      // call while they ran.
      auto v = rotateAll(rounds, count, [&](int side) {
        const Server& s = *sides[side];
        double cpu = cpuSeconds(s.pid());
        double sys = cpuSeconds(s.pid(), true);
        double rate = throughput(s.port(), invokes, 16, 8, std::chrono::milliseconds(1000));
        return Figures{rate, (cpuSeconds(s.pid()) - cpu) / rate * 1e6,
                       (cpuSeconds(s.pid(), true) - sys) / rate * 1e6};
      });
      rows.push_back({"Invoke throughput, 16 connections x 8 in flight", "calls/s", v[0][0],
                      v[1][0], "", false, 0.8, true, ">= 0.8", earlierOf(v, 0)});
      rows.push_back({"the same, server CPU per call", "us", v[0][1], v[1][1], "", true, 1.5, true,
                      "<= 1.5", earlierOf(v, 1)});
      rows.push_back({"the same, of which in the kernel", "us", v[0][2], v[1][2], "", true, 0, true,
                      "", earlierOf(v, 2)});
      rows.push_back({"the same, the baseline printing the greeter's lines", "calls/s", v[2][0],
                      v[1][0], "", false, 0, true, ""});
      rows.push_back({"the same, its CPU per call", "us", v[2][1], v[1][1], "", true, 0, true, ""});
    }
  }

  if (wanted("fresh")) {
    progress("pings on a fresh process");
    // A fresh process each time, measured from its first call: whatever
    // threads it needs are made while the calls come.
    const std::string paths[] = {greeter, baseline, earlierGreeter};
    auto v = rotateAll(rounds, withEarlier ? 3 : 2, [&](int side) {
      Server s(paths[side]);
      return Figures{throughput(s.port(), pings, 16, 8, std::chrono::milliseconds(300))};
    });
    rows.push_back({"Pings 16 connections x 8 in flight, fresh process, first 300 ms", "calls/s",
                    v[0][0], v[1][0], "", false, 0.8, true, ">= 0.8", withEarlier ? v[2][0] : NAN});
  }

  if (wanted("calls")) {
    progress("allocations and system calls per call");
    const std::string counter = bin + "/libbench_alloc_count.so";
    // The greeter linked dynamically (the counter is preloaded).
    const std::string paths[] = {bin + "/bench_greeter_dynamic", baseline,
                                 earlierBin + "/bench_greeter_dynamic"};
    const std::vector<std::string> args[] = {{}, baselineArgs, {}};
    // An earlier build may predate the dynamically linked greeter.
    const bool earlierToo = withEarlier && ::access(paths[2].c_str(), X_OK) == 0;
    std::vector<PerCall> got;
    for (int side = 0; side < (earlierToo ? 3 : 2); ++side)
      got.push_back(perCall(paths[side], args[side], counter, invokes, 2000, 5000));
    rows.push_back({"Heap allocations per Invoke (greeter's handler included)", "",
                    got[0].allocations, got[1].allocations, "", true, 0, false, "",
                    earlierToo ? got[2].allocations : NAN});
    rows.push_back({std::string("System calls per Invoke, 1 connection, 1 in flight") +
                        (got[0].slowed ? " (strace, slowed)" : " (perf)"),
                    "", got[0].syscalls, got[1].syscalls, "", true, 0, false, "",
                    earlierToo ? got[2].syscalls : NAN});
    if (!std::isnan(got[0].ticks))
      rows.push_back({"the same, of which the ticker's (it ticks while calls come)", "",
                      got[0].ticks, got[1].ticks, "", true, 0, false, "",
                      earlierToo ? got[2].ticks : NAN});
  }

  if (wanted("stall")) {
    progress("peers that never read");
    for (int peers : {4, 40}) {
      Stall g = stalledPeers(greeter, peers);
      Stall e = withEarlier ? stalledPeers(earlierGreeter, peers) : Stall{NAN, NAN, NAN};
      const std::string n = std::to_string(peers);
      rows.push_back({n + " peers that never read: resident memory above idle, at most", "MB",
                      g.peakMb, 0, "", true, 64, false, "<= 64 MB", e.peakMb});
      rows.push_back({"the same, another connection answered meanwhile", "", g.served, 0, "", false,
                      1, false, "yes", e.served});
      rows.push_back({"the same, above idle once they have closed", "MB", g.afterMb, 0, "", true,
                      16, false, "<= 16 MB", e.afterMb});
    }
  }

  if (wanted("cold")) {
    progress("cold start");
    // One start at a time on each side in turn, so that both see the same
    // load of the machine: a start is short, and a busy machine makes
    // single starts much slower.
    auto [gv, bv] = alternate(
        20 * rounds, [&](bool greeterSide) { return coldStart(greeterSide ? greeter : coldMin); });
    rows.push_back({"Cold start, exec to first Ping answer", "ms", gv, bv, "minimal static C", true,
                    1.3, true, "<= 1.3"});
    // The greeter as a user's project would build it: what the C++
    // runtime's link costs a function's start.
    for (const auto& [file, figure] :
         {std::pair<std::string, std::string>{"bench_greeter_shared",
                                              "the same, linked as a project links it"},
          {"bench_greeter_packaged", "the same, linked as cloudfunction_add_package links it"}}) {
      const std::string path = bin + "/" + file;
      if (::access(path.c_str(), X_OK) != 0) continue;
      auto [fv, mv] = alternate(
          20 * rounds, [&](bool functionSide) { return coldStart(functionSide ? path : coldMin); });
      rows.push_back({figure, "ms", fv, mv, "minimal static C", true, 0, true, ""});
    }
  }

  if (wanted("big")) {
    progress("6 MB invoke round trip");
    const std::size_t key1Size = 6u << 20;
    auto req = bench::invokeRequest(bench::greetingEvent(bigKey1(key1Size), "Hi"));
    Calls big(bench::invokeCalls(req, 2));
    Server g(greeter);
    Server b(baseline, {"--invoke-payload", std::to_string(greetingPayload(key1Size))});
    auto [gv, bv] = alternate(rounds, [&](bool greeterSide) {
      return roundTrip(greeterSide ? g.port() : b.port(), big, 2, 10, greetingBody(key1Size))[0] /
             1e3;
    });
    rows.push_back({"Invoke with a 6 MB event, round trip", "ms", gv, bv, "same bytes", true, 2.0,
                    true, "<= 2.0"});
  }

  if (wanted("echo")) {
    progress("50 MB event echoed");
    const std::size_t key1Size = 50u << 20;
    std::string event = bench::greetingEvent(bigKey1(key1Size), "Hi");
    const std::size_t eventSize = event.size();
    std::vector<std::string> calls = bench::invokeCalls(bench::invokeRequest(std::move(event)), 1);
    const std::vector<std::string> baselineArgs{"--invoke-payload",
                                                std::to_string(greetingPayload(key1Size))};
    // Each round starts a fresh process on each side.
    auto [gv, bv] = alternateAll(std::max(1, rounds / 2), [&](bool greeterSide) {
      Echo e = greeterSide
                   ? echoMemory(greeter, {}, calls, eventSize, greetingBody(key1Size))
                   : echoMemory(baseline, baselineArgs, calls, eventSize, greetingBody(key1Size));
      return Figures{e.peakGrowth, e.afterMb};
    });
    rows.push_back({"50 MB event echoed: peak memory growth, x the event", "x", gv[0], bv[0], "",
                    true, 2.5, false, "<= 2.5 x"});
    rows.push_back({"the same, resident memory above idle after the call", "MB", gv[1], bv[1], "",
                    true, 16, false, "<= 16 MB"});
  }

  if (wanted("json")) {
    progress("JSON reader");
    std::string mb = megabyteEvent();
    std::vector<double> g, b;
    for (int r = 0; r < rounds; ++r) {
      auto [gv, bv] = jsonRates(mb, 50);
      g.push_back(gv);
      b.push_back(bv);
    }
    rows.push_back({"JSON reader, 1 MB event, in process", "MB/s", median(g), median(b),
                    "copy of the bytes", false, 500, false, ">= 500 MB/s"});
  }

  if (wanted("memory")) {
    progress("resident memory");
    std::vector<double> gi, bi, gc, bc;
    for (int r = 0; r < std::max(1, rounds / 2); ++r) {
      Memory gm = memory(greeter, {}, 1000);
      Memory bm = memory(baseline, {}, 1000);
      gi.push_back(gm.idleMb);
      gc.push_back(gm.perConnKb);
      bi.push_back(bm.idleMb);
      bc.push_back(bm.perConnKb);
    }
    rows.push_back({"Resident memory, idle process", "MB", median(gi), median(bi), "", true, 4,
                    false, "<= 4 MB"});
    rows.push_back({"Resident memory per idle connection, 1,000 open", "KB", median(gc), median(bc),
                    "", true, 64, false, "<= 64 KB"});
    // 5,000 idle connections: threads, memory and CPU while idle.
    Memory g5 = memory(greeter, {}, 5000);
    Memory b5 = memory(baseline, {}, 5000);
    rows.push_back({"Threads with 5,000 idle connections", "", g5.threads, b5.threads, "", true, 64,
                    false, "<= 64"});
    rows.push_back({"Resident memory per idle connection, 5,000 open", "KB", g5.perConnKb,
                    b5.perConnKb, "", true, 16, false, "<= 16 KB"});
    rows.push_back({"CPU used in one idle second, 5,000 connections open", "ms", g5.idleCpuMs,
                    b5.idleCpuMs, "", true, 1, false, "<= 1 ms"});
  }

  if (wanted("behind")) {
    progress("quick call behind a slow one");
    std::vector<double> med, p90, alone;
    for (int r = 0; r < rounds; ++r) {
      Behind b = quickBehindSlow(sleeper, 40);
      med.push_back(b.median);
      p90.push_back(b.p90);
      alone.push_back(b.alone);
    }
    rows.push_back({"Quick call behind a 30 ms call on one connection, median", "us", median(med),
                    median(alone), "the call alone", true, 300, false, "<= 300 us"});
    rows.push_back({"the same, 90th percentile", "us", median(p90), median(alone), "the call alone",
                    true, 600, false, "<= 600 us"});
  }

  if (wanted("sleep")) {
    progress("1,000 sleeping calls");
    std::vector<double> gFirst, gSecond, bFirst, bSecond, eFirst, eSecond;
    for (int r = 0; r < rounds; ++r) {
      if (withEarlier) {
        auto [a, b] = manySleeping(earlierSleeper, {}, 10, 1000, 100);
        eFirst.push_back(a);
        eSecond.push_back(b);
      }
      auto runGreeter = [&] {
        auto [a, b] = manySleeping(sleeper, {}, 10, 1000, 100);
        gFirst.push_back(a);
        gSecond.push_back(b);
      };
      auto runBaseline = [&] {
        auto [a, b] =
            manySleeping(baseline, {"--invoke-payload", "3", "--delay-ms", "100"}, 10, 1000, 100);
        bFirst.push_back(a);
        bSecond.push_back(b);
      };
      if (r % 2 == 0) {
        runGreeter();
        runBaseline();
      } else {
        runBaseline();
        runGreeter();
      }
    }
    rows.push_back({"1,000 calls at once sleeping 100 ms, 10 connections", "ms", median(gSecond),
                    median(bSecond), "replies after 100 ms", true, 150, false, "<= 150 ms",
                    withEarlier ? median(eSecond) : NAN});
    rows.push_back({"the same, first burst of a fresh process (threads created)", "ms",
                    median(gFirst), median(bFirst), "replies after 100 ms", true, 150, false,
                    "<= 150 ms", withEarlier ? median(eFirst) : NAN});
    // What a fresh process's burst cannot go below on this machine: the
    // sleep, and 1,000 threads made as fast as the system makes them.
    std::vector<double> making;
    for (int r = 0; r < rounds; ++r) making.push_back(makeThreads(1000, 4));
    rows.push_back({"the same, against the machine's floor for it", "ms", median(gFirst),
                    100 + median(making), "100 ms + 1,000 threads made 4 at a time", true, 0, false,
                    ""});
  }

  if (wanted("crash")) {
    progress("crash reports");
    // Each round a fresh process: the first report reads the debug
    // information. The failing call (an error value) is the baseline of
    // the same run.
    const int crashRounds = std::max(3, rounds);
    const Figures normal = medianOf(crashRounds, [&] { return exceptionReports(faulty); });
    const Figures large = medianOf(crashRounds, [&] { return exceptionReports(faultyLarge); });
    const Figures split = medianOf(crashRounds, [&] { return exceptionReports(faultySplit); });
    const Figures native = medianOf(crashRounds, [&] { return nativeFaultReport(faulty); });
    const Figures nativeLarge =
        medianOf(crashRounds, [&] { return nativeFaultReport(faultyLarge); });
    const std::string failing = "failing call";
    rows.push_back(
        {"Failing call (an error value), round trip", "ms", normal[0], 0, "", true, 0, false, ""});
    rows.push_back({"First crash report (exception), round trip", "ms", normal[2], normal[0],
                    failing, true, 0, false, ""});
    rows.push_back({"the same, time above the failing call", "ms", normal[2] - normal[0], normal[0],
                    failing, true, 5, false, "<= 5 ms"});
    rows.push_back({"the same, peak memory growth above the failing call's", "MB",
                    normal[3] - normal[1], normal[1], failing, true, 4, false, "<= 4 MB"});
    rows.push_back({"the same, CPU time above the failing call's", "ms", normal[7] - normal[6],
                    normal[6], failing, true, 0, false, ""});
    rows.push_back({"Later crash report in the same process, time above the failing call", "ms",
                    normal[4] - normal[0], normal[0], failing, true, 1, false, "<= 1 ms"});
    rows.push_back({"the same, peak memory growth above the failing call's", "MB",
                    normal[5] - normal[1], normal[1], failing, true, 4, false, "<= 4 MB"});
    rows.push_back({"Native fault (SIGSEGV) report, time above the failing call", "ms",
                    native[2] - native[0], native[0], failing, true, 5, false, "<= 5 ms"});
    rows.push_back({"the same, peak memory growth above the failing call's (with the copy)", "MB",
                    native[3] - native[1], native[1], failing, true, 4, false, "<= 4 MB"});
    rows.push_back({"Program 10x the size: first crash report, round trip", "ms", large[2],
                    normal[2], "the program", true, 2, true, "<= 2 x"});
    rows.push_back({"the same, time above its failing call", "ms", large[2] - large[0],
                    normal[2] - normal[0], "the program", true, 2, true, "<= 2 x"});
    rows.push_back({"the same, peak memory growth above its failing call's", "MB",
                    large[3] - large[1], normal[3] - normal[1], "the program", true, 2, true,
                    "<= 2 x"});
    rows.push_back({"the same, later report above its failing call", "ms", large[4] - large[0],
                    large[0], failing, true, 1, false, "<= 1 ms"});
    rows.push_back({"Program 10x the size: native fault report, round trip", "ms", nativeLarge[2],
                    native[2], "the program", true, 2, true, "<= 2 x"});
    rows.push_back({"the same, peak memory growth above its failing call's", "MB",
                    nativeLarge[3] - nativeLarge[1], native[3] - native[1], "the program", true, 2,
                    true, "<= 2 x"});
    rows.push_back({"Split debug file (.gnu_debuglink): first crash report, above the failing call",
                    "ms", split[2] - split[0], normal[2] - normal[0], "debug info inside", true, 0,
                    false, ""});
    rows.push_back({"the same, peak memory growth above the failing call's", "MB",
                    split[3] - split[1], normal[3] - normal[1], "debug info inside", true, 0, false,
                    ""});
    auto [normalAll, normalCode] = executableSize(faulty);
    auto [largeAll, largeCode] = executableSize(faultyLarge);
    rows.push_back({"Size of the 10x program (executable file)", "MB", largeAll, normalAll,
                    "the program", false, 10, true, ">= 10 x"});
  }

  if (wanted("size")) {
    // The greeter as built (with debug information, for crash reports'
    // file and line) and without its debug sections, against the minimal
    // static C program.
    auto [gAll, gCode] = executableSize(greeter);
    auto [bAll, bCode] = executableSize(coldMin);
    rows.push_back({"Executable size", "MB", gAll, bAll, "minimal static C", true, 0, false, ""});
    rows.push_back({"the same, without debug information", "MB", gCode, bCode, "minimal static C",
                    true, 0, false, ""});
  }

  char date[32];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
  std::printf("\nbench: %s, %u cores, %d rounds (medians)\n", date,
              std::thread::hardware_concurrency(), rounds);
  printTable(rows);
  return 0;
}
