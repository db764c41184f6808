// Fault tests: the real greeter, and a function that misbehaves on purpose,
// under the faults a host and its machine can cause: peers that reset, a
// peer that never reads, thousands of connections at once, huge announced
// lengths, malformed streams, handlers that crash or outstay their
// deadline, many invocations writing the environment at once, and a closed
// standard output. Each test is bounded in count and time; under the
// sanitizer builds the function processes are instrumented as well, and
// whatever they report lands on their standard error, which the tests
// expect to stay empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../wire/wire_bytes.h"
#include "answers.h"
#include "cloudfunction/messages/messages.h"
#include "harness.h"

// The runtime's components, by their short names.
namespace messages = cloudfunction::messages;
namespace record = cloudfunction::record;
namespace rpc = cloudfunction::rpc;
namespace wire = cloudfunction::wire;
namespace invoke = cloudfunction::invoke;
namespace wb = cloudfunction::wire::testing;

namespace {

using e2e::HostStream;
using e2e::request;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string faultyPath() { return CF_FAULTY_BIN; }

// The function processes are built the same way as this test.
#if defined(__SANITIZE_ADDRESS__)
#define CF_FAULT_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define CF_FAULT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CF_FAULT_ASAN 1
#elif __has_feature(thread_sanitizer)
#define CF_FAULT_TSAN 1
#endif
#endif
// How much more resident memory the same work takes in a sanitizer build
// (shadow memory, quarantined blocks), for the memory bounds below.
#if CF_FAULT_ASAN
constexpr long kMemoryScale = 3;
#elif CF_FAULT_TSAN
constexpr long kMemoryScale = 8;
#else
constexpr long kMemoryScale = 1;
#endif
// The sanitizers' allocators add to every block and keep what is freed:
// bounds on what the process gives back are the plain builds' to check.
#if CF_FAULT_ASAN || CF_FAULT_TSAN
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif

// The environment of a function process. The address sanitizer holds
// freed blocks back for a while (256 MB of them by default), which would
// read as growth; a small hold keeps the memory figures about the program.
std::vector<std::pair<std::string, std::optional<std::string>>> functionEnvironment(uint16_t port) {
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"_LAMBDA_SERVER_PORT", std::to_string(port)}};
#if CF_FAULT_ASAN
  const char* given = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS", std::string(given ? given : "") + ":quarantine_size_mb=16");
#endif
  return env;
}

// ---- Watching a process from outside ---------------------------------------

struct Usage {
  long threads = 0;
  long rssKb = 0;
  long fds = 0;
  long connections = 0;  // TCP sockets held other than listening ones
};

// One figure of /proc/PID/status, such as "VmRSS:" or "Threads:".
long statusOf(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}
long residentKb(pid_t pid) { return statusOf(pid, "VmRSS:"); }

Usage usageOf(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  u.threads = statusOf(pid, "Threads:");
  u.rssKb = residentKb(pid);
  std::set<std::string> sockets;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
    ++u.fds;
    std::string link = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (link.starts_with("socket:[")) sockets.insert(link.substr(8, link.size() - 9));
  }
  std::string line;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream tcp(proc + table);
    std::getline(tcp, line);  // column names
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" && sockets.count(inode) != 0) ++u.connections;
    }
  }
  return u;
}

// What each descriptor of the process refers to, for failure messages.
std::string fdTargets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ignored;
    out += entry.path().filename().string() + "=" +
           std::filesystem::read_symlink(entry.path(), ignored).string() + " ";
  }
  return out;
}

// ---- A function process -------------------------------------------------------

struct ServerOptions {
  std::string exe = e2e::greeterPath();
  std::vector<std::string> args;  // after the executable's own name
  int stdoutFd = -1;              // -1: /dev/null
  long maxOpenFiles = 0;
  // An address-space limit set on the process once started (0: none).
  // Meaningless under a sanitizer, whose runtime reserves terabytes.
  long maxAddressSpaceMb = 0;
  // More variables of the function's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// A function executable on a free loopback port, its standard output going
// to /dev/null (or the descriptor given) and its standard error to a file.
class Server {
 public:
  explicit Server(const ServerOptions& options = ServerOptions())
      : port_(invoke::freeLoopbackPort()) {
    char tmpl[] = "/tmp/cf-fault-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    int out = options.stdoutFd >= 0 ? options.stdoutFd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    invoke::FunctionProcess::Options start;
    start.executable = options.exe;
    start.args = options.args;
    start.env = functionEnvironment(port_);
    for (const auto& [name, value] : options.env) start.env.emplace_back(name, value);
    start.stdoutFd = out;
    start.stderrFd = err;
    start.maxOpenFiles = options.maxOpenFiles;
    auto [process, startErr] = invoke::FunctionProcess::Start(start);
    if (options.stdoutFd < 0) ::close(out);
    ::close(err);
    if (startErr) throw std::runtime_error(startErr->Error());
    process_ = std::move(process);
    if (options.maxAddressSpaceMb > 0) {
      rlim_t bytes = static_cast<rlim_t>(options.maxAddressSpaceMb) << 20;
      rlimit limit{bytes, bytes};
      if (::prlimit(process_->Pid(), RLIMIT_AS, &limit, nullptr) != 0)
        throw std::runtime_error("prlimit failed");
    }
    Connect();  // waits until it accepts
    // Once that connection is closed, nothing else opens descriptors.
    WaitForQuiet();
    idle_ = usage();
  }
  ~Server() {
    process_->Stop();
    std::filesystem::remove_all(dir_);
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return process_->Pid(); }
  Usage usage() const { return usageOf(pid()); }
  std::optional<int> Wait(milliseconds timeout) { return process_->Wait(timeout); }

  std::unique_ptr<rpc::HostConnection> Connect() {
    auto [conn, err] = process_->WaitAccepting(port_);
    if (err) throw std::runtime_error(err->Error() + "; stderr: " + Stderr());
    return std::move(conn);
  }

  std::string Stderr() const {
    std::ifstream in(dir_ + "/stderr", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits until the process holds no connection, and no more descriptors
  // than when idle, and returns its usage then (as it is when the time ran
  // out).
  Usage WaitForQuiet(milliseconds timeout = seconds(20)) {
    auto until = Clock::now() + timeout;
    Usage u = usage();
    while ((u.connections > 0 || (idle_.fds > 0 && u.fds > idle_.fds)) && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
      u = usage();
    }
    return u;
  }
  // The usage once started, with no connection.
  const Usage& idle() const { return idle_; }

  // Waits until every connection is closed and expects the process to hold
  // no more descriptors than it held when idle. (Fewer is no leak: the idle
  // count may include a file that a sanitizer's runtime had open a moment.)
  void ExpectQuiet() {
    Usage u = WaitForQuiet();
    EXPECT_EQ(u.connections, 0) << "connections left open";
    EXPECT_LE(u.fds, idle_.fds) << "descriptors held: " << fdTargets(pid());
  }

  // One Ping on a new connection.
  void ExpectServing() {
    auto conn = Connect();
    rpc::Response header;
    messages::PingResponse pong;
    ASSERT_EQ(conn->Call(request("Function.Ping", 1), messages::PingRequest{}, header, pong),
              nullptr);
    EXPECT_EQ(header.Error, "");
  }

 private:
  uint16_t port_;
  std::string dir_;
  std::unique_ptr<invoke::FunctionProcess> process_;
  Usage idle_;
};

// ---- Raw sockets ------------------------------------------------------------------

// A connection to the loopback port; a receive buffer size, when given, is
// set before connecting, so that the window the peer sees stays small.
int connectTo(uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// Closes with a reset instead of an orderly end.
void resetClose(int fd) {
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readable(int fd, milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Sends `bytes`, ends the sending direction and reads until the server
// closes (`closed` set) or `timeout` passes.
std::string exchange(int fd, std::string_view bytes, bool& closed,
                     milliseconds timeout = seconds(10)) {
  closed = false;
  std::string received;
  auto until = Clock::now() + timeout;
  bool writing = true;
  while (Clock::now() < until) {
    if (writing && bytes.empty()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed = true;
        return received;
      }
    }
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
      // The server stops reading at a header it cannot read, and closes.
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
    }
  }
  return received;
}

// Runs body(i) for i in [0, count) on `threads` threads.
void parallelFor(int count, int threads, const std::function<void(int)>& body) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) body(i);
    });
  for (auto& t : pool) t.join();
}

// ---- Requests -------------------------------------------------------------------

messages::InvokeRequest invokeRequest(std::string_view payload,
                                      milliseconds timeout = seconds(10)) {
  messages::InvokeRequest req;
  req.Payload.assign(payload.begin(), payload.end());
  req.RequestId = "fault";
  auto deadline = std::chrono::system_clock::now() + timeout;
  auto since = deadline.time_since_epoch();
  req.Deadline.Seconds = std::chrono::duration_cast<seconds>(since).count();
  req.Deadline.Nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since % seconds(1)).count();
  return req;
}

std::string greeting(std::string_view key1) { return R"({"key1":")" + std::string(key1) + R"("})"; }

std::string textOf(const record::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The open-files limit of this process, raised towards `wanted` as far as
// the hard limit allows; returns the soft limit then in force.
rlim_t raiseOpenFiles(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// ---- Peers that vanish ----------------------------------------------------------

// Connections that each send calls and reset, in four ways: before any
// answer, once the answers have begun, while a large answer is being
// written to a small window, and in the middle of a request.
void resetStorm(Server& fn, int connections) {
  HostStream oneCall;
  const std::string small = oneCall.Header("Function.Invoke", 1).Put(invokeRequest("{}")).Take();
  HostStream fiveCalls;
  for (uint64_t seq = 1; seq <= 5; ++seq)
    fiveCalls.Header("Function.Invoke", seq).Put(invokeRequest(greeting("five")));
  const std::string five = fiveCalls.Take();
  HostStream bigCall;
  const std::string big = bigCall.Header("Function.Invoke", 1)
                              .Put(invokeRequest(greeting(std::string(128 << 10, 'b'))))
                              .Take();
  const std::string half = small.substr(0, small.size() - 20);

  parallelFor(connections, 16, [&](int i) {
    int fd = -1;
    switch (i % 4) {
      case 0:  // before the answer
        fd = connectTo(fn.port());
        sendAll(fd, small);
        break;
      case 1:  // once the answers have begun
        fd = connectTo(fn.port());
        sendAll(fd, five);
        readable(fd, seconds(5));
        break;
      case 2: {  // while the answer is being written
        fd = connectTo(fn.port(), 4096);
        sendAll(fd, big);
        char one;
        if (readable(fd, seconds(5))) (void)::recv(fd, &one, 1, 0);
        break;
      }
      default:  // in the middle of the request
        fd = connectTo(fn.port());
        sendAll(fd, half);
        break;
    }
    resetClose(fd);
  });
}

TEST(Faults, AThousandResetConnectionsLeaveThreadsMemoryAndDescriptorsAsTheyWere) {
  Server fn;
  // A first storm brings the process to its working size (its pool of
  // threads, the heaps of their allocator); the second must not take it
  // further than the storm's own concurrency can: a thread or a
  // connection's memory kept for each peer that vanished would.
  resetStorm(fn, 300);
  Usage warm = fn.WaitForQuiet();
  ASSERT_EQ(warm.connections, 0) << "connections left open after the first storm";
  resetStorm(fn, 1000);
  Usage after = fn.WaitForQuiet();
  EXPECT_EQ(after.connections, 0) << "connections left open";
  EXPECT_EQ(after.fds, fn.idle().fds) << "descriptors held";
  EXPECT_LE(after.threads, warm.threads + 48) << "threads before: " << warm.threads;
  EXPECT_LE(after.rssKb, warm.rssKb + kMemoryScale * 24 * 1024)
      << "resident KB before: " << warm.rssKb;
  EXPECT_FALSE(fn.Wait(milliseconds(0)).has_value());
  fn.ExpectServing();
  EXPECT_EQ(fn.Stderr(), "");
}

// ---- A peer that never reads -----------------------------------------------------

// A hundred and one Invokes whose answers fill a peer's window quickly: the
// first call (with the stream's definitions) and the other hundred.
std::pair<std::string, std::string> callsThatFillAWindow() {
  HostStream stream;
  std::string first = stream.Header("Function.Invoke", 1)
                          .Put(invokeRequest(greeting(std::string(2048, 's'))))
                          .Take();
  for (uint64_t seq = 2; seq <= 101; ++seq)
    stream.Header("Function.Invoke", seq).Put(invokeRequest(greeting(std::string(2048, 's'))));
  return {std::move(first), stream.Take()};
}

TEST(Faults, APeerThatNeverReadsStallsOnlyItsOwnConnection) {
  // A connection runs at most 128 calls at once.
  constexpr long kStallThreads = 128 + 16;
  Server fn;
  const Usage idle = fn.idle();
  // Calls whose answers fill the stalled peer's window quickly.
  const auto [first, more] = callsThatFillAWindow();

  int stalled = connectTo(fn.port(), 4096);
  ASSERT_TRUE(sendAll(stalled, first));
  ::fcntl(stalled, F_SETFL, O_NONBLOCK);
  // Sends until the function stops taking requests (the peer's sends make
  // no progress for a while), for at most a few seconds.
  long most = 0;
  auto until = Clock::now() + seconds(4);
  auto progress = Clock::now();
  size_t at = 0;
  while (Clock::now() < until && Clock::now() - progress < milliseconds(500)) {
    ssize_t n = ::send(stalled, more.data() + at, more.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at = (at + static_cast<size_t>(n)) % more.size();
      progress = Clock::now();
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
    most = std::max(most, statusOf(fn.pid(), "Threads:"));
    // Stop at once when the threads run away, before the machine runs
    // out of them.
    if (most > idle.threads + kStallThreads) break;
  }
  // The stall holds a bounded number of threads, however long the peer
  // goes on sending: threads follow the calls running at once (quick ones
  // here, which a loaded machine stretches), never the calls sent.
  EXPECT_LE(most, idle.threads + kStallThreads) << "threads while stalled; idle: " << idle.threads;

  // Meanwhile another connection is served as usual.
  auto other = fn.Connect();
  auto start = Clock::now();
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_EQ(other->Call(request("Function.Invoke", seq), invokeRequest(greeting("other")), header,
                          reply),
              nullptr);
    EXPECT_EQ(textOf(reply.Payload), R"("Hello other!")");
  }
  // Twenty answers take milliseconds; blocked behind the stall they would
  // never come.
  EXPECT_LT(Clock::now() - start, seconds(5));

  resetClose(stalled);
  other.reset();
  fn.ExpectQuiet();
  fn.ExpectServing();
  EXPECT_EQ(fn.Stderr(), "");
}

// Replies held for peers that never read are bounded for the whole
// process, not per connection (each may hold 64 MB on its own), another
// connection is served meanwhile, and the memory goes back once they close.
TEST(Faults, PeersThatNeverReadHoldBoundedMemoryTogetherAndGiveItBack) {
  constexpr int kPeers = 8;
  Server fn;
  const Usage idle = fn.idle();
  const auto [first, more] = callsThatFillAWindow();
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) {
    int fd = connectTo(fn.port(), 4096);
    ASSERT_TRUE(sendAll(fd, first));
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    peers.push_back(fd);
  }
  // Sends until the function stops taking requests from every peer.
  std::vector<size_t> at(peers.size(), 0);
  long mostKb = idle.rssKb;
  auto until = Clock::now() + seconds(8);
  auto progress = Clock::now();
  while (Clock::now() < until && Clock::now() - progress < milliseconds(500)) {
    for (size_t i = 0; i < peers.size(); ++i) {
      ssize_t n = ::send(peers[i], more.data() + at[i], more.size() - at[i], MSG_NOSIGNAL);
      if (n > 0) {
        at[i] = (at[i] + static_cast<size_t>(n)) % more.size();
        progress = Clock::now();
      }
    }
    mostKb = std::max(mostKb, fn.usage().rssKb);
    std::this_thread::sleep_for(milliseconds(2));
  }
  if (kPlainAllocator) {
    EXPECT_LE(mostKb, idle.rssKb + 64 * 1024) << "resident KB while stalled; idle: " << idle.rssKb;
  }
  fn.ExpectServing();
  for (int fd : peers) resetClose(fd);
  fn.ExpectQuiet();
  // The quiet task gives free memory back 200 ms after the last activity.
  std::this_thread::sleep_for(milliseconds(600));
  if (kPlainAllocator) {
    EXPECT_LE(fn.usage().rssKb, idle.rssKb + 16 * 1024)
        << "resident KB after; idle: " << idle.rssKb;
  }
  fn.ExpectServing();
  EXPECT_EQ(fn.Stderr(), "");
}

// ---- Many connections at once ----------------------------------------------------

TEST(Faults, TwoThousandConnectionsOpenAtOnceAreEachAnswered) {
  constexpr int kConnections = 2000;
  constexpr rlim_t kNeeded = kConnections + 128;  // and what the test itself holds
  rlim_t limit = raiseOpenFiles(kNeeded + 256);
  if (limit < kNeeded + 256)
    GTEST_SKIP() << "needs " << kNeeded + 256 << " open files; the hard limit allows " << limit;
  ServerOptions options;
  options.maxOpenFiles = static_cast<long>(limit);
  Server fn(options);

  std::vector<std::unique_ptr<rpc::HostConnection>> conns;
  for (int i = 0; i < kConnections; ++i) {
    auto [fd, err] = invoke::connectLoopback(fn.port());
    ASSERT_EQ(err, nullptr) << "connection " << i << ": " << err->Error();
    conns.push_back(std::make_unique<rpc::HostConnection>(fd));
  }
  // Idle connections hold no thread of their own.
  for (int i = 0; i < 200 && fn.usage().connections < kConnections; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_LE(fn.usage().threads, fn.idle().threads + 4)
      << "threads with " << kConnections << " idle connections";
  // Every connection has a call in flight before any answer is read.
  for (uint64_t round = 1; round <= 3; ++round) {
    for (int i = 0; i < kConnections; ++i)
      ASSERT_EQ(conns[i]->Send(request("Function.Invoke", round),
                               invokeRequest(greeting("c" + std::to_string(i)))),
                nullptr);
    for (int i = 0; i < kConnections; ++i) {
      rpc::Response header;
      messages::InvokeResponse reply;
      ASSERT_EQ(conns[i]->ReadHeader(header), nullptr) << "connection " << i;
      ASSERT_EQ(conns[i]->ReadBody(reply), nullptr) << "connection " << i;
      EXPECT_EQ(header.Seq, round);
      EXPECT_EQ(textOf(reply.Payload), "\"Hello c" + std::to_string(i) + "!\"");
    }
  }
  EXPECT_GE(fn.usage().connections, kConnections) << "the connections were not all held";
  conns.clear();
  fn.ExpectQuiet();
  fn.ExpectServing();
  EXPECT_EQ(fn.Stderr(), "");
}

// ---- Huge announced lengths -------------------------------------------------------

TEST(Faults, AHugeAnnouncedLengthTakesOnlyTheMemoryOfWhatArrives) {
  // 2^33 - 1, the largest length a message may announce.
  const std::string hugeLength = e2e::hex("FB 01 FF FF FF FF");
  HostStream stream;
  const std::string header = stream.Header("Function.Invoke", 4).Take();
  struct Case {
    std::string name;
    std::string opening;  // what comes before the huge length
    size_t trickle;       // bytes sent slowly after it, before the end of the stream
    bool answered;        // a header arrived whole: its call is answered
  };
  const std::vector<Case> cases = {
      {"header, then the end", "", 0, false},
      {"header, then slow bytes", "", 4 << 20, false},
      {"argument, then the end", header, 0, true},
      {"argument, then slow bytes", header, 4 << 20, true},
  };
  Server fn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = residentKb(fn.pid());
    int fd = connectTo(fn.port());
    ASSERT_TRUE(sendAll(fd, c.opening + hugeLength));
    const std::string chunk(64 << 10, 'z');
    long most = 0;
    for (size_t sent = 0; sent < c.trickle; sent += chunk.size()) {
      ASSERT_TRUE(sendAll(fd, chunk));
      std::this_thread::sleep_for(milliseconds(2));
      most = std::max(most, residentKb(fn.pid()));
    }
    // What arrived may be held (a growing buffer may briefly hold twice
    // over); the length announced is never allocated ahead.
    const long arrivedKb = static_cast<long>(c.trickle >> 10);
    EXPECT_LE(most - before, kMemoryScale * (3 * arrivedKb + 8 * 1024))
        << "resident KB before: " << before;

    bool closed = false;
    std::string reply = exchange(fd, "", closed);
    EXPECT_TRUE(closed);
    std::string problem;
    std::vector<answers::Answer> got = answers::Sent(reply, problem);
    EXPECT_EQ(problem, "");
    if (c.answered) {
      EXPECT_EQ(answers::Describe(got),
                answers::Describe({{"Function.Invoke", 4, "unexpected EOF"}}));
    } else {
      EXPECT_EQ(reply, "");
    }
    ::close(fd);
    fn.ExpectQuiet();
  }
  fn.ExpectServing();
  EXPECT_EQ(fn.Stderr(), "");
}

// ---- Hostile input ------------------------------------------------------------------

// The process's peak resident memory since the last reset, in KB.
void resetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}
long peakKb(pid_t pid) { return statusOf(pid, "VmHWM:"); }

// A header, then an argument whose one field is a byte list of `size`
// bytes: the bytes before the list's contents, and the one after.
std::pair<std::string, std::string> payloadCall(uint64_t seq, uint64_t size) {
  HostStream stream;
  std::string head = stream.Header("Function.Invoke", seq).Take();
  head += wb::RecordDef(66, "Args", {{"Payload", 5}});
  const std::string fields = "\x01" + wb::Uint(size);
  head += wb::Uint(wb::Int(66).size() + fields.size() + size + 1) + wb::Int(66) + fields;
  return {head, std::string(1, '\0')};
}

// Sends `head`, then `size` bytes of `fill`, then `tail`; false once the
// peer stops taking them.
bool sendLarge(int fd, const std::string& head, uint64_t size, const std::string& tail) {
  if (!sendAll(fd, head)) return false;
  const std::string chunk(1 << 20, 'x');
  for (uint64_t sent = 0; sent < size; sent += chunk.size())
    if (!sendAll(fd,
                 std::string_view(chunk).substr(0, std::min<uint64_t>(chunk.size(), size - sent))))
      return false;
  return sendAll(fd, tail);
}

TEST(Faults, AnAllocationFailureReadingOneConnectionClosesOnlyThatConnection) {
#if CF_FAULT_ASAN || CF_FAULT_TSAN
  GTEST_SKIP() << "a sanitizer's runtime reserves more address space than the limit";
#endif
  ServerOptions options;
  options.maxAddressSpaceMb = 1024;
  Server fn(options);
  auto bystander = fn.Connect();
  auto ping = [](rpc::HostConnection& conn, uint64_t seq) {
    rpc::Response header;
    messages::PingResponse pong;
    return conn.Call(request("Function.Ping", seq), messages::PingRequest{}, header, pong) ==
               nullptr &&
           header.Error.empty();
  };
  ASSERT_TRUE(ping(*bystander, 1));

  // 700 MB cannot be gathered under 1 GB: the reading fails to allocate.
  const uint64_t kSize = uint64_t{700} << 20;
  auto [head, tail] = payloadCall(1, kSize);
  int fd = connectTo(fn.port());
  sendLarge(fd, head, kSize, tail);
  bool closed = false;
  std::string reply = exchange(fd, "", closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply, "") << "the failed connection is closed without an answer";

  EXPECT_FALSE(fn.Wait(milliseconds(0)).has_value()) << fn.Stderr();
  EXPECT_TRUE(ping(*bystander, 2)) << "a connection open meanwhile is still served";
  bystander.reset();
  fn.ExpectQuiet();
  fn.ExpectServing();
  // The memory went back with the connection: the same call again fails
  // the same way, and a call that fits is answered.
  int again = connectTo(fn.port());
  sendLarge(again, head, kSize, tail);
  reply = exchange(again, "", closed);
  ::close(again);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply, "");
  fn.ExpectServing();
  std::istringstream lines(fn.Stderr());
  int logged = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(e2e::isLogLine(line, "rpc: out of memory reading a request: connection closed"))
        << line;
    ++logged;
  }
  EXPECT_EQ(logged, 2);
}

TEST(Faults, DefinitionsAndSkippedNestingTakeMemoryInProportionToTheirBytes) {
  constexpr std::size_t kCount = std::size_t{16} << 20;
  HostStream stream;
  const std::string header = stream.Header("Function.Invoke", 1).Take();
  struct Case {
    std::string name;
    std::string bytes;  // after the header
  };
  // The first case meets a heap that none has grown yet.
  const std::vector<Case> cases = {
      // 2 M definitions of six bytes, with nothing set.
      {"many small definitions",
       [] {
         std::string out;
         for (int64_t id = 100000; id < 100000 + int64_t{2 << 20}; ++id) out += wb::UnsetDef(id);
         return out;
       }()},
      // A record definition whose field list holds 16 M empty entries.
      {"empty field entries",
       wb::Message(wb::Int(-66) + "\x03\x02" + wb::Uint(kCount) + std::string(kCount, '\0'))},
      // An argument with an extra field holding a record nested 16 M deep.
      {"skipped nesting", wb::RecordDef(66, "R", {{"X", 66}}) +
                              wb::RecordDef(67, "Args", {{"Payload", 5}, {"Y", 66}}) +
                              wb::Value(67, "\x02" + std::string(kCount, '\x01'))},
  };
  Server fn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeak(fn.pid());
    const long before = residentKb(fn.pid());
    int fd = connectTo(fn.port());
    bool closed = false;
    exchange(fd, header + c.bytes, closed, seconds(60));
    ::close(fd);
    EXPECT_TRUE(closed);
    fn.ExpectQuiet();
    const long sentKb = static_cast<long>((header.size() + c.bytes.size()) >> 10);
    const long grownKb = peakKb(fn.pid()) - before;
    std::printf("%s: peak grew %.2f bytes per byte received\n", c.name.c_str(),
                static_cast<double>(grownKb) / static_cast<double>(sentKb));
    EXPECT_LE(grownKb, kMemoryScale * (8 * sentKb + 8 * 1024)) << "resident KB before: " << before;
  }
  fn.ExpectServing();
  EXPECT_EQ(fn.Stderr(), "");
}

// ---- Malformed streams -----------------------------------------------------------

// The seed streams of the wire and connection fuzzers, and variants of each
// made by a fixed sequence of cuts and byte changes.
std::vector<std::pair<std::string, std::string>> malformedStreams() {
  std::vector<std::pair<std::string, std::string>> out;
  std::mt19937 random(20240611);
  auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };
  const uint8_t kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xF8, 0xFB, 0xFF};
  for (const char* folder : {"/fuzz/corpus/wire_decoder", "/fuzz/corpus/connection"}) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(CF_SOURCE_DIR + std::string(folder)))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string name = path.filename().string();
      out.emplace_back(name, seed);
      for (int cut = 1; cut <= 8; ++cut)
        out.emplace_back(name + " cut " + std::to_string(cut),
                         seed.substr(0, seed.size() * cut / 9));
      for (int m = 0; m < 24; ++m) {
        std::string s = seed;
        for (int edits = 1 + static_cast<int>(below(4)); edits > 0 && !s.empty(); --edits) {
          size_t at = below(s.size());
          switch (below(4)) {
            case 0: s[at] = static_cast<char>(s[at] ^ (1 << below(8))); break;
            case 1: s[at] = static_cast<char>(kInteresting[below(sizeof kInteresting)]); break;
            case 2: s.erase(at, 1 + below(8)); break;
            default: s.insert(at, s.substr(below(s.size()), 1 + below(16))); break;
          }
        }
        out.emplace_back(name + " mutation " + std::to_string(m), s);
      }
    }
  }
  return out;
}

TEST(Faults, MalformedStreamsAreAnsweredAsOwedOrClosedAndTheProcessStaysUp) {
  Server fn;
  {
    // A Ping, an Invoke and a rejected request give the process's registry
    // the server's types in the order that answers::ResolveServerTypes
    // gives the model's, so that failure texts naming types agree.
    auto conn = fn.Connect();
    rpc::Response header;
    messages::PingResponse pong;
    messages::InvokeResponse reply;
    ASSERT_EQ(conn->Call(request("Function.Ping", 1), messages::PingRequest{}, header, pong),
              nullptr);
    ASSERT_EQ(conn->Call(request("Function.Invoke", 2), invokeRequest("{}"), header, reply),
              nullptr);
    ASSERT_EQ(conn->Call(request("Function", 3), messages::PingRequest{}, header, pong), nullptr);
  }
  wire::WireRegistry registry;
  answers::ResolveServerTypes(registry);

  const auto streams = malformedStreams();
  ASSERT_GT(streams.size(), 300u);
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> answered{0};
  parallelFor(static_cast<int>(streams.size()), 16, [&](int i) {
    const auto& [name, bytes] = streams[static_cast<size_t>(i)];
    int fd = connectTo(fn.port());
    bool closed = false;
    std::string received = exchange(fd, bytes, closed);
    ::close(fd);
    std::vector<answers::Answer> owed;
    {
      std::lock_guard lock(mu);  // the model shares one registry
      owed = answers::Owed(bytes, registry);
    }
    std::string problem;
    std::vector<answers::Answer> sent = answers::Sent(received, problem);
    std::sort(owed.begin(), owed.end());
    std::sort(sent.begin(), sent.end());
    answered += static_cast<int>(sent.size());
    if (!closed || !problem.empty() || owed != sent) {
      std::lock_guard lock(mu);
      failures.push_back(name + (closed ? "" : " (not closed)") + " " + problem + "\nowed:\n" +
                         answers::Describe(owed) + "sent:\n" + answers::Describe(sent));
    }
  });
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(answered.load(), 100);
  fn.ExpectQuiet();
  fn.ExpectServing();
  EXPECT_EQ(fn.Stderr(), "");
}

// ---- Handlers that misbehave --------------------------------------------------------

std::string faultEvent(std::string_view op, std::string_view kind, int ms = 0,
                       std::string_view name = "") {
  return R"({"op":")" + std::string(op) + R"(","kind":")" + std::string(kind) + R"(","ms":)" +
         std::to_string(ms) + R"(,"name":")" + std::string(name) + R"("})";
}

// Sends every request in `calls` (Seq = index + 1) spread over `connections`
// connections, all before any answer is read, and returns the replies by
// Seq.
std::map<uint64_t, messages::InvokeResponse> invokeAll(
    Server& fn, const std::vector<messages::InvokeRequest>& calls, int connections) {
  std::vector<std::unique_ptr<rpc::HostConnection>> conns;
  for (int c = 0; c < connections; ++c) conns.push_back(fn.Connect());
  std::vector<int> sent(connections, 0);
  for (size_t i = 0; i < calls.size(); ++i) {
    size_t c = i % conns.size();
    EXPECT_EQ(conns[c]->Send(request("Function.Invoke", i + 1), calls[i]), nullptr);
    ++sent[c];
  }
  std::map<uint64_t, messages::InvokeResponse> replies;
  std::mutex mu;
  std::vector<std::thread> readers;
  for (size_t c = 0; c < conns.size(); ++c) {
    readers.emplace_back([&, c] {
      for (int n = 0; n < sent[c]; ++n) {
        rpc::Response header;
        messages::InvokeResponse reply;
        if (conns[c]->ReadHeader(header) || !header.Error.empty() || conns[c]->ReadBody(reply))
          return;
        std::lock_guard lock(mu);
        replies[header.Seq] = std::move(reply);
      }
    });
  }
  for (auto& r : readers) r.join();
  return replies;
}

// ---- Crash reports from every build of a function -------------------------------

// The line of tests/functions/faulty.cc that carries `marker`; 0 when none.
int faultyLine(std::string_view marker) {
  std::ifstream source(std::string(CF_SOURCE_DIR) + "/tests/functions/faulty.cc");
  std::string line;
  for (int number = 1; std::getline(source, line); ++number)
    if (line.find(marker) != std::string::npos) return number;
  return 0;
}

std::string describeTrace(const messages::InvokeResponse_Error& report) {
  std::string out;
  for (const auto& frame : report.StackTrace)
    out += "  " + frame->Label + " (" + frame->Path + ":" + std::to_string(frame->Line) + ")\n";
  return out;
}

// A copy of `exe` in `dir` without any symbols or debug information, and its
// debug information beside it in NAME.debug, which the copy names by its
// .gnu_debuglink: the split form of docs/deploy.md.
std::string splitDebugCopy(const std::string& exe, const std::string& dir) {
  const std::string copy = dir + "/fn";
  const std::string objcopy = CF_OBJCOPY;
  const std::string commands = objcopy + " --only-keep-debug '" + exe + "' '" + copy +
                               ".debug' && " + objcopy + " --strip-all --add-gnu-debuglink='" +
                               copy + ".debug' '" + exe + "' '" + copy + "'";
  if (std::system(commands.c_str()) != 0) throw std::runtime_error("failed: " + commands);
  return copy;
}

// The command that runs an executable in a mount namespace of its own where
// an empty file system hides /proc, or nothing when this system lets no
// unprivileged process make one. (Unused under the sanitizers.)
[[maybe_unused]] std::optional<ServerOptions> withoutProc(const std::string& exe) {
  const std::string unshare = "/usr/bin/unshare";
  if (::access(unshare.c_str(), X_OK) != 0) return std::nullopt;
  std::vector<std::string> args;
  if (::geteuid() != 0) args = {"--user", "--map-root-user"};
  args.insert(args.end(),
              {"--mount", "/bin/sh", "-c",
               "mount -t tmpfs none /proc && test ! -e /proc/self && exec \"$0\"", exe});
  std::string probe = unshare;
  for (const std::string& arg : args) probe += " '" + (arg == exe ? "/bin/true" : arg) + "'";
  if (std::system((probe + " 2>/dev/null").c_str()) != 0) return std::nullopt;
  ServerOptions options;
  options.exe = unshare;
  options.args = std::move(args);
  return options;
}

// Throws raised inside the standard library keep the frame that called into
// it, with the line of the call, the handler's frame and Invoke's: in a
// dynamic and a static build, from a stripped copy with its separate debug
// file, and with no /proc to find the executable through.
TEST(Faults, CrashReportsKeepTheCallIntoTheLibraryInEveryBuildOfAFunction) {
  const std::vector<std::string> libraryThrows = {"bad_locale", "failed_allocation", "vector_at",
                                                  "stoi"};
  char tmpl[] = "/tmp/cf-split-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    std::string build;
    std::optional<ServerOptions> options;  // none: cannot run here
    std::string unavailable;
  };
  ServerOptions dynamicBuild;
  dynamicBuild.exe = faultyPath();
  ServerOptions staticBuild;
  staticBuild.exe = CF_FAULTY_STATIC_BIN;
  ServerOptions split;
  split.exe = splitDebugCopy(CF_FAULTY_STATIC_BIN, dir);
#if CF_FAULT_ASAN || CF_FAULT_TSAN
  // The sanitizers' runtimes read /proc/self/maps as they start.
  const std::optional<ServerOptions> noProc;
  const std::string noProcReason = "a sanitizer's runtime needs /proc";
#else
  const std::optional<ServerOptions> noProc = withoutProc(CF_FAULTY_STATIC_BIN);
  const std::string noProcReason = "no mount namespace for this user";
#endif
  const Case cases[] = {
      {"dynamic", dynamicBuild, ""},
      {"static", staticBuild, ""},
      {"stripped, with a separate debug file", split, ""},
      {"static, without /proc", noProc, noProcReason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    if (!c.options) {
      std::cout << "[ SKIPPED  ] " << c.build << ": " << c.unavailable << std::endl;
      continue;
    }
    Server fn(*c.options);
    auto conn = fn.Connect();
    uint64_t seq = 0;
    for (const std::string& kind : libraryThrows) {
      SCOPED_TRACE(kind);
#if CF_FAULT_ASAN || CF_FAULT_TSAN
      // The sanitizers' allocators end the process on an allocation they
      // cannot make rather than let operator new throw.
      if (kind == "failed_allocation") continue;
#endif
      rpc::Response header;
      messages::InvokeResponse reply;
      ASSERT_EQ(conn->Call(request("Function.Invoke", ++seq),
                           invokeRequest(faultEvent("throw", kind)), header, reply),
                nullptr);
      ASSERT_NE(reply.Error, nullptr);
      const auto& trace = reply.Error->StackTrace;
      // Each expected frame after the one before it.
      struct Expected {
        std::string label, path;
        int line;  // 0: any
      };
      const int callLine = faultyLine("// library throw: " + kind);
      ASSERT_GT(callLine, 0);
      const Expected expected[] = {{"throwFromLibrary", "functions/faulty.cc", callLine},
                                   {"misbehave", "functions/faulty.cc", 0},
                                   {"Function.Invoke", "cloudfunction/function.cc", 0}};
      std::size_t at = 0;
      for (const Expected& e : expected) {
        while (at < trace.size() && !(trace[at]->Label == e.label && trace[at]->Path == e.path &&
                                      (e.line == 0 || trace[at]->Line == e.line)))
          ++at;
        ASSERT_LT(at, trace.size())
            << "no " << e.label << " (" << e.path << ":" << e.line << ") in order in:\n"
            << describeTrace(*reply.Error);
        ++at;
      }
    }
    fn.ExpectServing();
  }
  std::filesystem::remove_all(dir);
}

// Symbolising that lacks what it needs still ends in a report, its frames
// named without file and line: a copy stripped of its debug information
// (the names come from its symbol table), and a split copy whose debug file
// has gone. A crash report and a native fault's report alike.
TEST(Faults, CrashReportsWithoutDebugInformationNameTheirFramesWithoutFileAndLine) {
  char tmpl[] = "/tmp/cf-nodebug-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string objcopy = CF_OBJCOPY;
  const std::string exe = faultyPath();
  const std::string stripped = dir + "/stripped";
  const std::string orphan = dir + "/orphan";
  const std::string commands = objcopy + " --strip-debug '" + exe + "' '" + stripped + "' && " +
                               objcopy + " --only-keep-debug '" + exe + "' '" + orphan +
                               ".debug' && " + objcopy + " --strip-debug --add-gnu-debuglink='" +
                               orphan + ".debug' '" + exe + "' '" + orphan + "' && rm '" + orphan +
                               ".debug'";
  ASSERT_EQ(std::system(commands.c_str()), 0) << commands;
  // Frames of the function and of the runtime, which carry file and line
  // when the debug information is there.
  const std::set<std::string> described = {"throwKind", "misbehave", "writeThroughNull",
                                           "Function.Invoke"};
  auto expectNamedWithoutFileAndLine = [&](const messages::InvokeResponse_Error& report,
                                           const std::string& innermost) {
    bool named = false;
    for (const auto& frame : report.StackTrace) {
      if (frame->Label == innermost) named = true;
      if (described.count(frame->Label) == 0) continue;
      EXPECT_EQ(frame->Path, "") << describeTrace(report);
      EXPECT_EQ(frame->Line, 0) << describeTrace(report);
    }
    EXPECT_TRUE(named) << "no " << innermost << " in:\n" << describeTrace(report);
  };
  for (const std::string& copy : {stripped, orphan}) {
    SCOPED_TRACE(copy);
    ServerOptions options;
    options.exe = copy;
    options.env = {{"CF_CRASH_REPORT_MS", "20000"}};
    {
      Server fn(options);
      auto conn = fn.Connect();
      rpc::Response header;
      messages::InvokeResponse reply;
      ASSERT_EQ(conn->Call(request("Function.Invoke", 1),
                           invokeRequest(faultEvent("throw", "runtime_error")), header, reply),
                nullptr);
      ASSERT_NE(reply.Error, nullptr);
      EXPECT_EQ(reply.Error->Message, "boom");
      expectNamedWithoutFileAndLine(*reply.Error, "throwKind");
    }
#if !CF_FAULT_ASAN
    Server fn(options);
    auto conn = fn.Connect();
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_EQ(conn->Call(request("Function.Invoke", 1), invokeRequest(faultEvent("segv", "")),
                         header, reply),
              nullptr)
        << fn.Stderr();
    ASSERT_NE(reply.Error, nullptr);
    EXPECT_EQ(reply.Error->Type, "SIGSEGV");
    expectNamedWithoutFileAndLine(*reply.Error, "writeThroughNull");
    EXPECT_EQ(fn.Wait(seconds(10)), 128 + SIGSEGV);
#endif
  }
  std::filesystem::remove_all(dir);
}

TEST(Faults, EveryKindOfThrownValueGetsItsCrashReport) {
  struct Case {
    std::string kind;
    std::string message;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"runtime_error", "boom"},
      {"logic_error", "logic"},
      {"out_of_range", ""},
      {"bad_alloc", ""},
      {"int", "42"},
      {"double", "2.5"},
      {"bool", "true"},
      {"char", ""},
      {"string", "text"},
      {"c_string", "literal"},
      {"null_c_string", ""},
      {"pointer", ""},
      {"null_pointer", ""},
      {"error", "an error value"},
      {"shared_error", "quota exhausted"},
      {"null_error", "<nil>"},
      {"local_class", "{Local}"},
      {"record", ""},
      {"enum", ""},
      {"lambda", ""},
      {"nested", "outer"},
      {"rethrow", "again"},
      {"stored", "kept"},
      {"other_thread", "elsewhere"},
      {"unprintable", "<nil>"},
      {"huge", std::string(1 << 20, 'h')},
      {"deep", "deep"},
  };
  const Case nullCrash = {"nullptr", "<nil>"};
  ServerOptions options;
  options.exe = faultyPath();
  Server fn(options);
  constexpr int kCopies = 4;
  std::vector<messages::InvokeRequest> calls;
  for (int copy = 0; copy < kCopies; ++copy) {
    for (const Case& c : cases) calls.push_back(invokeRequest(faultEvent("throw", c.kind)));
    calls.push_back(invokeRequest(faultEvent("throw", "nullptr")));
  }
  auto replies = invokeAll(fn, calls, 4);
  ASSERT_EQ(replies.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const messages::InvokeResponse& reply = replies[i + 1];
    size_t k = i % (cases.size() + 1);
    // The last of each round is the null crash, answered like any other.
    const Case& c = k == cases.size() ? nullCrash : cases[k];
    SCOPED_TRACE(c.kind);
    EXPECT_TRUE(reply.Payload.empty());
    ASSERT_NE(reply.Error, nullptr);
    EXPECT_TRUE(reply.Error->ShouldExit);
    EXPECT_FALSE(reply.Error->StackTrace.empty());
    EXPECT_LE(reply.Error->StackTrace.size(), 32u);
    EXPECT_FALSE(reply.Error->Message.empty());
    if (!c.message.empty()) {
      EXPECT_EQ(reply.Error->Message, c.message);
    }
  }
  EXPECT_FALSE(fn.Wait(milliseconds(0)).has_value());
  fn.ExpectServing();
  EXPECT_EQ(fn.Stderr(), "");
}

// Crashes that no catch sees end the process by their signal, as they
// would without the runtime, after a report on standard error; a native
// fault also answers the call it interrupted with a crash report.
TEST(Faults, NativeFaultsAndTerminateAreReportedAndEndTheProcessByTheirSignal) {
  struct Case {
    std::string op;
    int signal;
    std::vector<std::string> texts;  // each on standard error, in this order
    std::string absent;              // not in it
    std::string message;             // the reply's; empty: no reply
    std::string firstLabel;          // the reply's innermost frame from the function
  };
  const std::string segvHead =
      "fatal signal SIGSEGV (segmentation violation) at address 0x0 [pc 0x";
  const Case cases[] = {
      {"segv",
       SIGSEGV,
       {segvHead, "]\n\twriteThroughNull (functions/faulty.cc:",
        "\tmisbehave (functions/faulty.cc:", "\tFunction.Invoke (cloudfunction/function.cc:"},
       "terminate",
       "segmentation violation at address 0x0",
       "writeThroughNull"},
      // Reported without the heap: with one arena and no per-thread cache,
      // any allocation while the lock is held would hang until the bound
      // ends the process by SIGALRM (or, in the symbolising, until the
      // frames are written raw).
      {"malloc_segv",
       SIGSEGV,
       {segvHead,
        "\twriteThroughNull (functions/faulty.cc:", "\tfaultingWrite (functions/faulty.cc:",
        "\tfaultInsideMalloc (functions/faulty.cc:", "\tmisbehave (functions/faulty.cc:"},
       "terminate",
       "segmentation violation at address 0x0",
       "writeThroughNull"},
      {"abort",
       SIGABRT,
       {"fatal signal SIGABRT (aborted) [pc 0x", "\tmisbehave (functions/faulty.cc:"},
       "at address",
       "aborted",
       "misbehave"},
      {"terminate",
       SIGABRT,
       {"terminate called after throwing runtime_error: out of noexcept\n",
        "\tthrowRuntimeError (functions/faulty.cc:", "\tthrowOutOfNoexcept (functions/faulty.cc:",
        "\tmisbehave (functions/faulty.cc:", "\tFunction.Invoke (cloudfunction/function.cc:"},
       "fatal signal",
       "",
       ""},
  };
  // The function linked dynamically and statically (a plain dynamic build
  // again under the sanitizers, which do not link statically).
  for (const std::string& exe : {faultyPath(), std::string(CF_FAULTY_STATIC_BIN)})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.op + " in " + exe);
#if CF_FAULT_ASAN
      // The undefined-behaviour checks of this build report the store through
      // a null pointer and exit before it faults; the sanitizer's allocator
      // stands in for the C library's, whose lock malloc_stats would hold.
      if (c.op == "segv" || c.op == "malloc_segv") continue;
#elif CF_FAULT_TSAN
      // The sanitizer's allocator stands in for the C library's, whose lock
      // malloc_stats would hold.
      if (c.op == "malloc_segv") continue;
#endif
      // A static build's unwinder sets up its frame tables with malloc on
      // its first walk, so a fault with the allocator's lock held is
      // reported on standard error only as far as its first line, and the
      // process ends at the report's bound.
      if (c.op == "malloc_segv" && exe != faultyPath()) continue;
      ServerOptions options;
      options.exe = exe;
      // A bound on the report that a loaded machine cannot reach, so that the
      // frames are always symbolised in time.
      options.env = {{"CF_CRASH_REPORT_MS", "20000"}};
      if (c.op == "malloc_segv")
        options.env.emplace_back("GLIBC_TUNABLES",
                                 "glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0");
      Server fn(options);
      auto conn = fn.Connect();
      ASSERT_EQ(conn->Send(request("Function.Invoke", 7), invokeRequest(faultEvent(c.op, ""))),
                nullptr);
      rpc::Response header;
      messages::InvokeResponse reply;
      if (c.message.empty()) {
        EXPECT_NE(conn->ReadHeader(header), nullptr);  // the connection closes unanswered
      } else {
        ASSERT_EQ(conn->ReadHeader(header), nullptr) << fn.Stderr();
        ASSERT_EQ(conn->ReadBody(reply), nullptr);
        EXPECT_EQ(header.ServiceMethod, "Function.Invoke");
        EXPECT_EQ(header.Seq, 7u);
        EXPECT_EQ(header.Error, "");
        EXPECT_TRUE(reply.Payload.empty());
        ASSERT_NE(reply.Error, nullptr);
        EXPECT_EQ(reply.Error->Type, c.signal == SIGSEGV ? "SIGSEGV" : "SIGABRT");
        EXPECT_EQ(reply.Error->Message, c.message);
        EXPECT_TRUE(reply.Error->ShouldExit);
        EXPECT_LE(reply.Error->StackTrace.size(), 32u);
        // The frames are those of standard error: the first from the function
        // carries its file and line.
        const auto first =
            std::find_if(reply.Error->StackTrace.begin(), reply.Error->StackTrace.end(),
                         [&](const auto& frame) { return frame->Label == c.firstLabel; });
        ASSERT_NE(first, reply.Error->StackTrace.end()) << fn.Stderr();
        EXPECT_EQ((*first)->Path, "functions/faulty.cc");
        EXPECT_GT((*first)->Line, 0);
      }
      EXPECT_EQ(fn.Wait(seconds(10)), 128 + c.signal);
      const std::string report = fn.Stderr();
      std::size_t at = 0;
      for (const std::string& text : c.texts) {
        const std::size_t found = report.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing " << text << " in:\n" << report;
        at = found + text.size();
      }
      EXPECT_EQ(report.find(c.absent), std::string::npos) << report;
    }
}

// A native fault in one call answers every other call in flight, on every
// connection, with a report that names the signal and says that the process
// is ending, before the process ends by the signal: no call ends in a bare
// end of stream.
TEST(Faults, ANativeFaultAnswersEveryCallInFlightBeforeTheProcessEnds) {
#if CF_FAULT_ASAN
  GTEST_SKIP() << "the undefined-behaviour checks of this build end the process before the fault";
#endif
  ServerOptions options;
  options.exe = faultyPath();
  // A bound on the report that a loaded machine cannot reach.
  options.env = {{"CF_CRASH_REPORT_MS", "20000"}};
  Server fn(options);
  auto first = fn.Connect();
  auto second = fn.Connect();
  // Three calls that sleep on two connections, and a fault on one of them.
  const auto sleeping = invokeRequest(faultEvent("block", "", 20000), seconds(30));
  ASSERT_EQ(first->Send(request("Function.Invoke", 1), sleeping), nullptr);
  ASSERT_EQ(second->Send(request("Function.Invoke", 2), sleeping), nullptr);
  ASSERT_EQ(second->Send(request("Function.Invoke", 3), sleeping), nullptr);
  // They are running once the process has a thread for each.
  const auto until = Clock::now() + seconds(10);
  while (fn.usage().threads < fn.idle().threads + 3 && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_EQ(first->Send(request("Function.Invoke", 4), invokeRequest(faultEvent("segv", ""))),
            nullptr);

  std::map<uint64_t, messages::InvokeResponse> replies;
  for (rpc::HostConnection* conn : {first.get(), first.get(), second.get(), second.get()}) {
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_EQ(conn->ReadHeader(header), nullptr) << fn.Stderr();
    ASSERT_EQ(conn->ReadBody(reply), nullptr);
    EXPECT_EQ(header.Error, "");
    EXPECT_TRUE(reply.Payload.empty());
    ASSERT_NE(reply.Error, nullptr) << "Seq " << header.Seq;
    EXPECT_TRUE(reply.Error->ShouldExit);
    EXPECT_EQ(reply.Error->Type, "SIGSEGV");
    replies[header.Seq] = std::move(reply);
  }
  ASSERT_EQ(replies.size(), 4u);
  const auto& faulted = *replies[4].Error;
  EXPECT_EQ(faulted.Message, "segmentation violation at address 0x0");
  EXPECT_FALSE(faulted.StackTrace.empty());
  for (uint64_t seq : {1, 2, 3}) {
    SCOPED_TRACE(seq);
    const auto& ending = *replies[seq].Error;
    EXPECT_EQ(ending.Message,
              "the process is ending: SIGSEGV (segmentation violation at address 0x0) in another "
              "call");
    EXPECT_TRUE(ending.StackTrace.empty());
  }
  EXPECT_EQ(fn.Wait(seconds(10)), 128 + SIGSEGV);
}

TEST(Faults, HandlersThatOutstayTheirDeadlineStillAnswerAndBlockNobodyElse) {
  ServerOptions options;
  options.exe = faultyPath();
  Server fn(options);
  auto blocked = fn.Connect();
  constexpr int kEach = 8;
  for (int i = 0; i < kEach; ++i) {
    // Ignores its deadline and sleeps well past it.
    ASSERT_EQ(blocked->Send(request("Function.Invoke", 2 * i + 1),
                            invokeRequest(faultEvent("block", "", 1500), milliseconds(100))),
              nullptr);
    // Waits for its Context, which ends at the deadline.
    ASSERT_EQ(blocked->Send(request("Function.Invoke", 2 * i + 2),
                            invokeRequest(faultEvent("wait", "", 10000), milliseconds(100))),
              nullptr);
  }
  // While they run, another connection is answered at once, not after the
  // sleeps.
  auto start = Clock::now();
  fn.ExpectServing();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));

  int slept = 0, ended = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    rpc::Response header;
    messages::InvokeResponse reply;
    ASSERT_EQ(blocked->ReadHeader(header), nullptr);
    ASSERT_EQ(blocked->ReadBody(reply), nullptr);
    EXPECT_EQ(header.Error, "");
    if (header.Seq % 2 == 1) {
      EXPECT_EQ(textOf(reply.Payload), R"("slept")");
      ++slept;
    } else {
      ASSERT_NE(reply.Error, nullptr);
      EXPECT_EQ(reply.Error->Message, "context deadline exceeded");
      EXPECT_FALSE(reply.Error->ShouldExit);
      // Every wait ends at its deadline, long before any sleep does.
      EXPECT_EQ(slept, 0);
      ++ended;
    }
  }
  EXPECT_EQ(slept, kEach);
  EXPECT_EQ(ended, kEach);
  EXPECT_EQ(fn.Stderr(), "");
}

TEST(Faults, ManyInvocationsWriteAndReadTheEnvironmentAtOnce) {
  ServerOptions options;
  options.exe = faultyPath();
  Server fn(options);
  constexpr int kCalls = 400;
  std::vector<messages::InvokeRequest> calls;
  for (int i = 0; i < kCalls; ++i) {
    std::string name = "CF_FAULT_ENV_" + std::to_string(i);
    messages::InvokeRequest req = invokeRequest(faultEvent("env", "", 0, name));
    // Each sets a variable of its own and one that every invocation sets.
    req.Environment = R"({")" + name + R"(":"v)" + std::to_string(i) + R"(","CF_FAULT_SHARED":")" +
                      std::to_string(i) + R"("})";
    calls.push_back(std::move(req));
  }
  auto replies = invokeAll(fn, calls, 8);
  ASSERT_EQ(replies.size(), calls.size());
  for (int i = 0; i < kCalls; ++i) {
    const messages::InvokeResponse& reply = replies[static_cast<uint64_t>(i) + 1];
    EXPECT_EQ(reply.Error, nullptr) << i;
    EXPECT_EQ(textOf(reply.Payload), "\"v" + std::to_string(i) + "\"");
  }
  EXPECT_EQ(fn.Stderr(), "");
}

// ---- Standard output closed by its reader ----------------------------------------------

TEST(Faults, AClosedStandardOutputEndsTheProcessByBrokenPipeAndAVanishedPeerNever) {
  // The function inherits this process's disposition of the signal.
  struct sigaction previous {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &byDefault, &previous);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ServerOptions options;
  options.stdoutFd = out[1];
  Server fn(options);
  ::close(out[1]);

  // Peers that vanish before their answers are written only lose them.
  HostStream stream;
  const std::string call = stream.Header("Function.Invoke", 1).Put(invokeRequest("{}")).Take();
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(fn.port());
    ASSERT_TRUE(sendAll(fd, call));
    resetClose(fd);
  }
  fn.ExpectServing();
  EXPECT_FALSE(fn.Wait(milliseconds(100)).has_value());

  // Once standard output has no reader, the greeting's first line ends the
  // process.
  ::close(out[0]);
  auto conn = fn.Connect();
  ASSERT_EQ(conn->Send(request("Function.Invoke", 2), invokeRequest(greeting("gone"))), nullptr);
  EXPECT_EQ(fn.Wait(seconds(10)), 128 + SIGPIPE);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
