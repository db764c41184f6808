// The RPC server in process: the method a call's name finds; over a
// socket pair: registration, operation errors, the drain before close, the
// encoding-failure path with its log line; and the call pool that runs
// calls and readers.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cloudfunction/rpc/call_pool.h"
#include "cloudfunction/rpc/connection.h"
#include "cloudfunction/rpc/host.h"
#include "cloudfunction/rpc/server.h"
#include "cloudfunction/rpc/server_socket.h"
#include "cloudfunction/text/log.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace record = cloudfunction::record;
namespace rpc = cloudfunction::rpc;
namespace wire = cloudfunction::wire;
namespace text = cloudfunction::text;

namespace probe {

struct Note {
  std::string Text;
  static constexpr auto Fields() { return record::fields(record::field("Text", &Note::Text)); }
};

// A gate that calls wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

class Probe {
 public:
  explicit Probe(Gate* gate) : gate_(gate) {}
  errors::Error Echo(const Note& in, Note& out) const {
    out.Text = in.Text;
    return nullptr;
  }
  // Fails with the note's text; an empty text counts as success.
  errors::Error Fail(const Note& in, Note& out) const {
    out.Text = "filled";
    return errors::New(in.Text);
  }
  errors::Error Hold(const Note& in, Note& out) const {
    gate_->Wait();
    out.Text = in.Text;
    return nullptr;
  }
  static constexpr auto Methods() {
    return std::tuple(rpc::method<&Probe::Echo>("Echo"), rpc::method<&Probe::Fail>("Fail"),
                      rpc::method<&Probe::Hold>("Hold"));
  }

 private:
  Gate* gate_;
};

// Answers with its tag and the method's name: which method of which
// server's service a call ran.
class Tagged {
 public:
  explicit Tagged(std::string tag) : tag_(std::move(tag)) {}
  errors::Error First(const Note& /*in*/, Note& out) const {
    out.Text = tag_ + ".First";
    return nullptr;
  }
  errors::Error Second(const Note& /*in*/, Note& out) const {
    out.Text = tag_ + ".Second";
    return nullptr;
  }
  static constexpr auto Methods() {
    return std::tuple(rpc::method<&Tagged::First>("First"), rpc::method<&Tagged::Second>("Second"));
  }

 private:
  std::string tag_;
};

}  // namespace probe

namespace {

using probe::Note;

rpc::Request request(std::string serviceMethod, uint64_t seq) {
  rpc::Request r;
  r.ServiceMethod = std::move(serviceMethod);
  r.Seq = seq;
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Register(std::make_shared<const probe::Probe>(&gate_)));
  }

  // Serves one end of a socket pair on a thread; the host holds the other.
  void start(uint64_t maxBody = wire::kMaxMessageBody) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    host_ = std::make_unique<rpc::HostConnection>(fds[1]);
    served_ = std::async(std::launch::async, [this, fd = fds[0], maxBody] {
      rpc::RpcConnection::Serve(server_, fd, rpc::CallPool::Default(), maxBody);
    });
  }

  bool served(std::chrono::milliseconds within) {
    return served_.wait_for(within) == std::future_status::ready;
  }

  probe::Gate gate_;
  rpc::RpcServer server_;
  std::unique_ptr<rpc::HostConnection> host_;
  std::future<void> served_;
};

TEST_F(ServerTest, RegisteringTheSameServiceTwiceFails) {
  errors::Error err = server_.Register(std::make_shared<const probe::Probe>(&gate_));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "rpc: service already defined: Probe");
}

TEST_F(ServerTest, AnOperationErrorWithATextIsSentAndAnEmptyTextIsSuccess) {
  start();
  rpc::Response header;
  Note reply;
  ASSERT_FALSE(host_->Call(request("Probe.Fail", 1), Note{"boom"}, header, reply));
  EXPECT_EQ(header.Error, "boom");
  EXPECT_EQ(reply.Text, "");  // the body is the empty record, not the reply

  rpc::Response ok;
  ASSERT_FALSE(host_->Call(request("Probe.Fail", 2), Note{""}, ok, reply));
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(reply.Text, "filled");
  ASSERT_FALSE(host_->CloseWrite());
  EXPECT_TRUE(served(std::chrono::seconds(5)));
}

TEST_F(ServerTest, TheConnectionClosesOnlyAfterEveryCallHasAnswered) {
  start();
  ASSERT_FALSE(host_->Send(request("Probe.Hold", 1), Note{"late"}));
  ASSERT_FALSE(host_->Send(request("Probe.Echo", 2), Note{"early"}));
  ASSERT_FALSE(host_->CloseWrite());
  rpc::Response first;
  Note early;
  ASSERT_FALSE(host_->ReadHeader(first));
  ASSERT_FALSE(host_->ReadBody(early));
  EXPECT_EQ(first.Seq, 2u);
  EXPECT_FALSE(served(std::chrono::milliseconds(200)));  // still draining the held call

  gate_.Open();
  rpc::Response second;
  Note late;
  ASSERT_FALSE(host_->ReadHeader(second));
  ASSERT_FALSE(host_->ReadBody(late));
  EXPECT_EQ(second.Seq, 1u);
  EXPECT_EQ(late.Text, "late");
  EXPECT_TRUE(served(std::chrono::seconds(5)));
  rpc::Response none;
  EXPECT_EQ(host_->ReadHeader(none)->Error(), "EOF");
}

// What the call that `serviceMethod` names answers when run on `server`
// (the reply's text), or the error text when no method has the name.
std::string answerOf(const rpc::RpcServer& server, std::string_view serviceMethod) {
  struct Answer final : rpc::Responder {
    std::string text;
    void Respond(std::string_view /*error*/, const wire::schema::Type& type,
                 const void* body) override {
      text = &type == &wire::schema::Of<Note>() ? static_cast<const Note*>(body)->Text
                                                : "a body of another type";
    }
  };
  std::string error;
  std::unique_ptr<rpc::Call> call = server.NewCall(serviceMethod, error);
  if (!call) return error;
  Answer answer;
  call->Run(answer);
  return answer.text;
}

// A call's method is found by its name alone, whichever names the calls
// before it gave, on whichever server.
TEST(ServerMethods, ANameFindsTheSameMethodWhateverCameBefore) {
  rpc::RpcServer a;
  rpc::RpcServer b;
  ASSERT_FALSE(a.Register(std::make_shared<const probe::Tagged>("a")));
  ASSERT_FALSE(b.Register(std::make_shared<const probe::Tagged>("b")));
  struct Case {
    const rpc::RpcServer* server;
    std::string serviceMethod;
    std::string want;
  };
  const Case cases[] = {
      {&a, "Tagged.First", "a.First"},
      {&a, "Tagged.First", "a.First"},
      {&a, "Tagged.Second", "a.Second"},
      {&b, "Tagged.Second", "b.Second"},
      {&a, "Tagged.Second", "a.Second"},
      {&a, "Tagged.Third", "rpc: can't find method Tagged.Third"},
      {&a, "Tagged.Second", "a.Second"},
      {&a, "Tagged.Secon", "rpc: can't find method Tagged.Secon"},
      {&a, "Tagged.Second.", "rpc: can't find service Tagged.Second."},
      {&a, "Tagged", "rpc: service/method request ill-formed: Tagged"},
      {&a, "Other.Second", "rpc: can't find service Other.Second"},
      {&a, "", "rpc: service/method request ill-formed: "},
      {&a, "Tagged.First", "a.First"},
      {&b, "Tagged.First", "b.First"},
      {&b, "Tagged.First", "b.First"},
      {&a, "Tagged.First", "a.First"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serviceMethod);
    EXPECT_EQ(answerOf(*c.server, c.serviceMethod), c.want);
  }
}

TEST(ServerMethods, ThreadsNamingDifferentMethodsEachGetTheirOwn) {
  rpc::RpcServer server;
  ASSERT_FALSE(server.Register(std::make_shared<const probe::Tagged>("t")));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 2000; ++round) {
        const bool first = (round + i) % 2 == 0;
        if (answerOf(server, first ? "Tagged.First" : "Tagged.Second") !=
            (first ? "t.First" : "t.Second"))
          ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// Log lines go to a file while a test looks at them.
class CapturedLog {
 public:
  CapturedLog() {
    file_ = std::tmpfile();
    text::log::SetOutput(fileno(file_));
  }
  ~CapturedLog() {
    text::log::SetOutput(2);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(file_);
    std::string out;
    char buf[512];
    std::rewind(file_);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_;
};

TEST_F(ServerTest, AValueTooBigToEncodeIsLoggedAndClosesTheConnection) {
  struct Case {
    std::string serviceMethod;
    std::string text;
    std::string log;
    bool headerArrives;
  };
  const std::vector<Case> cases = {
      // The reply is refused: its header has gone out, the body never does.
      {"Probe.Echo", std::string(200, 'x'),
       "rpc: wire error encoding body: wire: encoder: message too big", true},
      // The error reply's header echoes a long name and is refused itself.
      {"Probe." + std::string(200, 'y'), "",
       "rpc: wire error encoding response: wire: encoder: message too big", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    CapturedLog log;
    start(100);
    ASSERT_FALSE(host_->Send(request(c.serviceMethod, 1), Note{c.text}));
    rpc::Response header;
    errors::Error err = host_->ReadHeader(header);
    if (c.headerArrives) {
      ASSERT_EQ(err, nullptr);
      Note body;
      err = host_->ReadBody(body);
    }
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "EOF");
    // The connection closed by itself, though the host never stopped
    // sending.
    EXPECT_TRUE(served(std::chrono::seconds(5)));
    std::string line = log.Text();
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line.substr(20), c.log + "\n");
  }
}

// Accepting runs on the pool (the calling thread joins it): connections
// taken while several are open are all served, and a listener that fails
// for good ends Accept with its log line.
TEST_F(ServerTest, AcceptServesEveryConnectionAndReturnsOnceTheListenerFails) {
  auto [listener, err] = rpc::listenTCP("127.0.0.1:0");
  ASSERT_EQ(err, nullptr);
  const std::string address = listener.Address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  CapturedLog log;
  auto accepting = std::async(std::launch::async, [&, l = &listener] { server_.Accept(*l); });
  std::vector<std::unique_ptr<rpc::HostConnection>> hosts;
  for (int i = 0; i < 3; ++i) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    hosts.push_back(std::make_unique<rpc::HostConnection>(client));
  }
  // The first holds a call, and the others are answered meanwhile.
  ASSERT_FALSE(hosts[0]->Send(request("Probe.Hold", 1), Note{"held"}));
  for (std::size_t i = 1; i < hosts.size(); ++i) {
    rpc::Response header;
    Note reply;
    ASSERT_FALSE(hosts[i]->Call(request("Probe.Echo", 1), Note{"hi"}, header, reply));
    EXPECT_EQ(reply.Text, "hi");
  }
  gate_.Open();
  rpc::Response header;
  Note held;
  ASSERT_FALSE(hosts[0]->ReadHeader(header));
  ASSERT_FALSE(hosts[0]->ReadBody(held));
  EXPECT_EQ(held.Text, "held");

  ASSERT_EQ(::shutdown(listener.Fd(), SHUT_RDWR), 0);
  ASSERT_EQ(accepting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string line = log.Text();
  ASSERT_GE(line.size(), 20u);
  EXPECT_EQ(line.substr(20),
            "rpc.Serve: accept:accept tcp " + address + ": accept4: invalid argument\n");
}

// "localhost" is read from the hosts file when it names it: the first
// IPv4 address on a line that lists the name, comments and IPv6 lines aside.
TEST(HostsFile, GivesTheFirstIPv4AddressThatNamesTheHost) {
  struct Case {
    const char* text;  // nullptr: no file
    const char* want;  // nullptr: no address
  };
  // Files longer than one 4096-byte read: `size` bytes of other lines, then
  // the name's lines.
  auto longFile = [](std::size_t size) {
    std::string text;
    while (text.size() + 40 < size) text += "10.0.0.1 host-" + std::to_string(text.size()) + "\n";
    text += "#" + std::string(size - text.size() - 2, 'x') + "\n";
    return text + "::1 localhost\n127.0.0.9 localhost\n";
  };
  const std::string endsAtTheMark = longFile(4096), crossesIt = longFile(4090);
  const Case cases[] = {
      {endsAtTheMark.c_str(), "127.0.0.9"},
      {crossesIt.c_str(), "127.0.0.9"},
      {"127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n", "127.0.0.1"},
      {"::1 localhost\n# 127.0.0.2 localhost\n127.0.0.3 other LocalHost # alias\n", "127.0.0.3"},
      {"::1 localhost\n127.0.1.1 myhost\n", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    char path[] = "/tmp/cf-hosts-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    if (c.text != nullptr) {
      ASSERT_EQ(::write(fd, c.text, std::strlen(c.text)), ssize_t(std::strlen(c.text)));
    }
    ::close(fd);
    if (c.text == nullptr) ::unlink(path);
    std::optional<in_addr> got = rpc::hostsFileAddress(path, "localhost");
    ::unlink(path);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &*got, text, sizeof text);
    EXPECT_STREQ(text, c.want);
  }
}

// Every accepted connection has no-delay and keep-alive with 15 s of idle
// time and 15 s between probes, whichever socket they were set on.
TEST(TcpListener, AcceptedConnectionsHaveNoDelayAndKeepAlive) {
  auto [listener, err] = rpc::listenTCP("127.0.0.1:0");
  ASSERT_EQ(err, nullptr);
  const std::string& address = listener.Address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto accepted = listener.Accept();
  ASSERT_EQ(accepted.second, nullptr);
  const int fd = accepted.first;
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  ::close(fd);
  ::close(client);
}

// With only two threads to be had, one held by a call that waits, every
// other connection is still answered by the other thread, in turn; and the
// pool stops with every thread joined.
TEST(CallPool, WithNoThreadToSpareEveryConnectionIsStillAnswered) {
  probe::Gate gate;
  rpc::RpcServer server;
  ASSERT_FALSE(server.Register(std::make_shared<const probe::Probe>(&gate)));
  rpc::CallPool::Options options;
  options.maxThreads = 2;
  rpc::CallPool pool(options);
  constexpr int kConnections = 20;
  std::vector<std::unique_ptr<rpc::HostConnection>> hosts;
  std::vector<std::future<void>> served;
  for (int i = 0; i < kConnections; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    hosts.push_back(std::make_unique<rpc::HostConnection>(fds[1]));
    served.push_back(std::async(std::launch::async, [&server, &pool, fd = fds[0]] {
      rpc::RpcConnection::Serve(server, fd, pool);
    }));
  }
  Note held;
  held.Text = "held";
  ASSERT_FALSE(hosts[0]->Send(request("Probe.Hold", 1), held));
  for (int i = 1; i < kConnections; ++i) {
    Note note;
    note.Text = "n" + std::to_string(i);
    ASSERT_FALSE(hosts[i]->Send(request("Probe.Echo", 2), note));
  }
  for (int i = 1; i < kConnections; ++i) {
    rpc::Response response;
    Note reply;
    ASSERT_FALSE(hosts[i]->ReadHeader(response));
    ASSERT_FALSE(hosts[i]->ReadBody(reply));
    EXPECT_EQ(reply.Text, "n" + std::to_string(i));
  }
  EXPECT_LE(pool.Threads(), 2u);
  gate.Open();
  rpc::Response response;
  Note reply;
  ASSERT_FALSE(hosts[0]->ReadHeader(response));
  ASSERT_FALSE(hosts[0]->ReadBody(reply));
  EXPECT_EQ(reply.Text, "held");
  hosts.clear();  // the hosts hang up: every connection closes
  for (auto& s : served) s.get();
  pool.Stop();
  EXPECT_EQ(pool.Threads(), 0u);
}

// The context switches of this process's pool threads and ticker so far:
// each is a wake-up.
// Wake-ups of the threads whose names begin with `prefix`.
long wakeUps(const std::string& prefix) {
  long total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  ::closedir(tasks);
  return total;
}
long poolWakeUps() { return wakeUps("cf-"); }

// Once calls have ended and the threads beyond those kept have exited, an
// idle pool wakes nobody: the kept threads wait without a timeout and the
// ticker sleeps until a call begins.
TEST(CallPool, AnIdlePoolWakesNoThread) {
  probe::Gate gate;
  rpc::RpcServer server;
  ASSERT_FALSE(server.Register(std::make_shared<const probe::Probe>(&gate)));
  rpc::CallPool::Options options;
  options.idleTimeout = std::chrono::milliseconds(20);
  rpc::CallPool pool(options);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto host = std::make_unique<rpc::HostConnection>(fds[1]);
  auto served = std::async(std::launch::async, [&server, &pool, fd = fds[0]] {
    rpc::RpcConnection::Serve(server, fd, pool);
  });
  for (uint64_t seq = 1; seq <= 50; ++seq) {
    rpc::Response header;
    Note reply;
    ASSERT_FALSE(host->Call(request("Probe.Echo", seq), Note{"x"}, header, reply));
  }
  host.reset();
  served.get();
  // Several idle timeouts: the threads beyond those kept have gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = poolWakeUps();
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(poolWakeUps(), before) << "threads woke in an idle pool";
  EXPECT_LE(pool.Threads(), rpc::CallPool::kKeptThreads);
  pool.Stop();
}

// The quiet task runs once after calls have run and the pool has had none
// for its time, and not again until calls run again.
std::atomic<int> quietRuns{0};
TEST(CallPool, TheQuietTaskRunsOnceAfterCallsEnd) {
  rpc::CallPool pool;
  // The ticker runs the task; it sleeps until the first BeginCall.
  pool.SetQuietTask(std::chrono::milliseconds(20), [] { quietRuns.fetch_add(1); });
  auto runsAfter = [&](int expected) {
    for (int waited = 0; waited < 5000 && quietRuns.load() < expected; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return quietRuns.load();
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(quietRuns.load(), 0) << "no call has run yet";
  for (int round = 1; round <= 2; ++round) {
    pool.BeginCall();
    pool.BeginCall();
    pool.EndCall();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(quietRuns.load(), round - 1) << "a call still runs";
    pool.EndCall();
    EXPECT_EQ(runsAfter(round), round);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(quietRuns.load(), round) << "no call has run since";
  }
  pool.Stop();
}

// Runs `work` on one of the pool's threads (where BeginCall's `quiet`
// counts), for the event of a counter that the pool watches, and returns
// once it has run.
void onPoolThread(rpc::CallPool& pool, const std::function<void()>& work) {
  struct Runner final : rpc::PoolClient {
    explicit Runner(const std::function<void()>& w) : work(w) {}
    void OnReady(uint32_t) override {
      work();
      done.set_value();
    }
    void OnHandOff() override {}
    const std::function<void()>& work;
    std::promise<void> done;
  } runner(work);
  auto done = runner.done.get_future();
  const int counter = ::eventfd(1, EFD_CLOEXEC);
  ASSERT_GE(counter, 0);
  ASSERT_EQ(pool.Watch(counter, &runner, EPOLLIN), 0);
  done.get();
  pool.Unwatch(counter);
  ::close(counter);
}

// The ticker's own wake-ups.
long tickerWakeUps() { return wakeUps("cf-ticker"); }

// Calls with nothing behind them, spaced further apart than the ticker's
// idle looks, leave it asleep (their clients watch their sockets): they
// cost no ticks. Calls one after another keep it awake, and it watches
// them, and says so, so that their clients need not watch their sockets
// as well. And the quiet task still runs after such calls alone.
std::atomic<int> quietCallsTaskRuns{0};
TEST(CallPool, QuietCallsSpacedApartLetTheTickerSleep) {
  rpc::CallPool pool;
  pool.SetQuietTask(std::chrono::milliseconds(20), [] { quietCallsTaskRuns.fetch_add(1); });
  auto runsPass = [](int runs) {
    for (int waited = 0; waited < 5000 && quietCallsTaskRuns.load() <= runs; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return quietCallsTaskRuns.load() > runs;
  };
  pool.BeginCall();  // wakes the ticker: the quiet task is due 20 ms after calls stop
  pool.EndCall();
  long ticks = -1;
  bool watched = false;
  bool ranAfterQuietCalls = false;
  onPoolThread(pool, [&] {
    // Calls about 1 ms apart for 100 ms, begun while the ticker is awake.
    const long before = tickerWakeUps();
    for (int i = 0; i < 100; ++i) {
      pool.BeginCall(nullptr, 1, /*quiet=*/true);
      pool.EndCall();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ticks = tickerWakeUps() - before;
    // Calls back to back: the second wakes the ticker, which watches them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!watched && std::chrono::steady_clock::now() < until) {
      watched = pool.BeginCall(nullptr, 1, /*quiet=*/true);
      pool.EndCall();
    }
    // Once the task has run, one quiet call makes it due again.
    const int runs = quietCallsTaskRuns.load();
    if (!runsPass(runs)) return;
    pool.BeginCall(nullptr, 1, /*quiet=*/true);
    pool.EndCall();
    ranAfterQuietCalls = runsPass(runs + 1);
  });
  // Looking every 50 us would take about 2,000 wake-ups, and waking for
  // each call about 400.
  EXPECT_LT(ticks, 100) << "the ticker kept looking for calls with nothing behind them";
  EXPECT_TRUE(watched) << "the ticker looks at the calls but leaves them unwatched";
  EXPECT_TRUE(ranAfterQuietCalls) << "the quiet task did not run after quiet calls alone";
  pool.Stop();
}

}  // namespace
