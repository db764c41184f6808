// The baseline server: what the machine can do with the same bytes and no
// work. The benchmark measures the greeter against it.
//
// It has the greeter's I/O pattern: one thread per connection, blocking
// reads into a 4096-byte buffer, messages split by their length, no-delay
// on every connection and one write per call. It decodes nothing but the
// Seq and ServiceMethod of each Request header, skips the argument, and
// answers with canned reply bytes of the length the greeter's reply has
// (type definitions on first use per connection, as the greeter sends
// them), with the request's Seq.
//
//   _LAMBDA_SERVER_PORT=PORT bench_baseline [--invoke-payload N] [--delay-ms D] [--print 1]
//
// --invoke-payload N: an Invoke is answered with an N-byte payload
// (default 14, the size of "Hello World!" as a JSON string).
// --delay-ms D: every reply is written D ms after its request was read, by
// one timer thread; the stand-in for a function that sleeps.
// --print 1: every Invoke first writes the greeter's two lines to standard
// output, one write each ("key1: World", "key2: Hi"), so that the bench
// shows the limit for the greeter's own work beside the plain limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/wire/memory_stream.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_encoder.h"
#include "cloudfunction/wire/wire_format.h"

// The runtime's components, by their short names.
namespace messages = cloudfunction::messages;
namespace rpc = cloudfunction::rpc;
namespace wire = cloudfunction::wire;

namespace {

using Clock = std::chrono::steady_clock;

// A value encoded on a fresh stream: the definitions it brings and the
// value message itself.
struct Canned {
  std::string definitions;
  std::string value;
};

// The replies, encoded once: the greeter's own bytes with a canned body.
struct Replies {
  Canned header;  // a Response with Seq 1; only its definitions are used
  Canned ping;
  Canned invoke;
  int64_t headerId = 0;
};

Replies replies;

// Ends the process when making the canned replies fails: answering with
// wrong bytes would skew the figures without a sign.
void mustSucceed(const cloudfunction::errors::Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "bench_baseline: %s: %s\n", what, err->Error().c_str());
  std::exit(1);
}

template <class T>
Canned encodeTwice(const T& value) {
  wire::testing::MemorySink sink;
  wire::BufferedWriter writer(sink);
  wire::WireEncoder encoder(writer);
  mustSucceed(encoder.Encode(value), "encoding a reply");
  mustSucceed(writer.Flush(), "encoding a reply");
  std::string both = sink.bytes();
  sink.clear();
  mustSucceed(encoder.Encode(value), "encoding a reply");
  mustSucceed(writer.Flush(), "encoding a reply");
  Canned c;
  c.value = sink.bytes();
  c.definitions = both.substr(0, both.size() - c.value.size());
  return c;
}

void buildReplies(std::size_t invokePayload) {
  rpc::Response header;
  header.ServiceMethod = "Function.Ping";
  header.Seq = 1;
  replies.header = encodeTwice(header);
  replies.ping = encodeTwice(messages::PingResponse{});
  messages::InvokeResponse invoke;
  invoke.Payload.assign(invokePayload, 'x');
  if (invokePayload >= 2) invoke.Payload.front() = invoke.Payload.back() = '"';
  replies.invoke = encodeTwice(invoke);
  // The Response's id, as its value message carries it (after the length).
  const uint8_t* at = reinterpret_cast<const uint8_t*>(replies.header.value.data()) + 1;
  wire::Input in{at, at + replies.header.value.size() - 1};
  mustSucceed(wire::ReadInt(in, replies.headerId), "reading the reply's id");
}

bool readUint(const uint8_t*& at, const uint8_t* end, uint64_t& v) {
  if (at == end) return false;
  uint8_t first = *at++;
  if (first < 0x80) {
    v = first;
    return true;
  }
  std::size_t n = 256 - first;
  if (n > 8 || static_cast<std::size_t>(end - at) < n) return false;
  v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | *at++;
  return true;
}

bool writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// One reply ready to go: the header message (with the definitions due in
// front of it) and the canned body.
struct Reply {
  int fd;
  std::string head;
  const std::string* bodyDefinitions;  // may be null
  const std::string* body;
  Clock::time_point due;
};

void send(Reply& r) {
  iovec iov[3];
  int n = 0;
  iov[n++] = {r.head.data(), r.head.size()};
  if (r.bodyDefinitions)
    iov[n++] = {const_cast<char*>(r.bodyDefinitions->data()), r.bodyDefinitions->size()};
  iov[n++] = {const_cast<char*>(r.body->data()), r.body->size()};
  writeAll(r.fd, iov, n);
}

// With --delay-ms, replies wait here for their time; all delays are equal,
// so the queue is in order of due time.
struct TimerQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Reply> queue;

  void Push(Reply r) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(r));
    cv.notify_one();
  }
  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !queue.empty(); });
      Clock::time_point due = queue.front().due;
      if (Clock::now() < due) {
        cv.wait_until(lock, due);
        continue;
      }
      Reply r = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      send(r);
      lock.lock();
    }
  }
};

std::chrono::milliseconds delay{0};
TimerQueue* timers = nullptr;
bool printLines = false;

// The greeter's two lines for the bench's event, one write each.
void printGreeting() {
  static constexpr std::string_view first = "key1: World\n";
  static constexpr std::string_view second = "key2: Hi\n";
  [[maybe_unused]] ssize_t n = ::write(1, first.data(), first.size());
  n = ::write(1, second.data(), second.size());
}

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  void Serve() {
    std::size_t start = 0, end = 0;
    for (;;) {
      // Every whole message in the buffer.
      for (;;) {
        const uint8_t* at = buf_ + start;
        const uint8_t* stop = buf_ + end;
        uint64_t length;
        if (!readUint(at, stop, length)) break;
        std::size_t prefix = static_cast<std::size_t>(at - (buf_ + start));
        if (length <= static_cast<std::size_t>(stop - at)) {
          handle(at, static_cast<std::size_t>(length));
          start += prefix + length;
          continue;
        }
        if (prefix + length <= sizeof buf_) break;  // the rest arrives with the next read
        // Larger than the buffer: the rest goes straight into a buffer of
        // its own size.
        big_.resize(length);
        std::size_t have = end - start - prefix;
        std::memcpy(big_.data(), at, have);
        while (have < length) {
          ssize_t n = ::read(fd_, big_.data() + have, length - have);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return finish();
          have += static_cast<std::size_t>(n);
        }
        handle(big_.data(), length);
        start = end = 0;
      }
      std::memmove(buf_, buf_ + start, end - start);
      end -= start;
      start = 0;
      ssize_t n = ::read(fd_, buf_ + end, sizeof buf_ - end);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return finish();
      end += static_cast<std::size_t>(n);
    }
  }

 private:
  void finish() {
    // With delayed replies the socket stays open for them; the process is
    // ended from outside anyway.
    if (timers == nullptr) ::close(fd_);
  }

  void handle(const uint8_t* at, std::size_t size) {
    const uint8_t* end = at + size;
    uint64_t id;
    if (!readUint(at, end, id) || (id & 1) != 0) return;  // a definition
    if (!inCall_) {
      // The header: ServiceMethod (field 0) and Seq (field 1).
      inCall_ = true;
      seq_ = 0;
      method_.clear();
      int64_t field = -1;
      uint64_t step, v;
      while (readUint(at, end, step) && step != 0) {
        field += static_cast<int64_t>(step);
        if (!readUint(at, end, v)) return;
        if (field == 1) {
          seq_ = v;
        } else {
          if (static_cast<uint64_t>(end - at) < v) return;
          if (field == 0) method_.assign(reinterpret_cast<const char*>(at), v);
          at += v;
        }
      }
      return;
    }
    inCall_ = false;
    reply();
  }

  void reply() {
    bool ping = method_ == "Function.Ping";
    if (!ping && printLines) printGreeting();
    Reply r;
    r.fd = fd_;
    r.bodyDefinitions = nullptr;
    // The Response value message: its id, ServiceMethod echoed, Seq.
    std::string body;
    wire::AppendInt(body, replies.headerId);
    body += '\x01';
    wire::AppendUint(body, method_.size());
    body += method_;
    if (seq_ != 0) {
      body += '\x01';
      wire::AppendUint(body, seq_);
    }
    body += '\0';
    if (!sentHeader_) {
      r.head = replies.header.definitions;
      sentHeader_ = true;
    }
    wire::AppendUint(r.head, body.size());
    r.head += body;
    const Canned& canned = ping ? replies.ping : replies.invoke;
    bool& sent = ping ? sentPing_ : sentInvoke_;
    if (!sent) {
      r.bodyDefinitions = &canned.definitions;
      sent = true;
    }
    r.body = &canned.value;
    if (timers != nullptr) {
      r.due = Clock::now() + delay;
      timers->Push(std::move(r));
      return;
    }
    send(r);
  }

  int fd_;
  uint8_t buf_[4096];
  std::vector<uint8_t> big_;
  bool inCall_ = false;
  uint64_t seq_ = 0;
  std::string method_;
  bool sentHeader_ = false, sentPing_ = false, sentInvoke_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t invokePayload = 14;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--invoke-payload") invokePayload = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--delay-ms") delay = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    if (flag == "--print") printLines = std::atoi(argv[i + 1]) != 0;
  }
  buildReplies(invokePayload);
  if (delay.count() > 0) {
    timers = new TimerQueue();
    std::thread([] { timers->Run(); }).detach();
  }

  const char* portText = std::getenv("_LAMBDA_SERVER_PORT");
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(portText ? std::atoi(portText) : 0));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 4096) != 0) {
    std::perror("bench_baseline: listen");
    return 1;
  }
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("bench_baseline: accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread([fd] {
      auto conn = std::make_unique<Connection>(fd);
      conn->Serve();
    }).detach();
  }
}
