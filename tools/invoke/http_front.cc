/*
 * Serves HTTP on a loopback port with one epoll thread, leaving only the making of answers to
 * workers. Run passes socket events to readable, whose bytes go through takeBytes into the
 * connection's request reader; handOn gives a whole request to the pool, and the answer returns
 * through answers_ and the wake_ eventfd to takeAnswers, startWriting and writable. Workers and
 * Stop share answers_ and stopRequested_ with that thread under answersMu_, while connections and
 * deadlines are the loop's own and take no lock. Listen comes before Run, or there is nothing to
 * accept.
 */
#include "http_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cloudfunction::invoke {
namespace {

// These two ids travel in the same 64-bit epoll field as connection ids, which nextId_ hands out
// from 2 upwards, so an event's source is told by its number alone.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;
constexpr size_t kReadChunk = size_t{64} << 10;
// Reads per readiness event before other connections get their turn.
constexpr int kReadsPerEvent = 16;
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Lowers the first letter so that the text can follow a colon: "Permission denied" becomes
// "permission denied" ('P' is 0x50, and 0x50 | 0x20 is 'p', 0x70).
std::string systemText(int err) {
  std::string out = std::strerror(err);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] | 0x20);
  return out;
}

// Covers the statuses the request reader refuses with and the 408 that expire gives; a new status
// without a case here goes out with the phrase "Error".
const char* reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

}  // namespace

// One client socket and its place in the cycle Reading, Handing, Writing and back to Reading, or
// on to Lingering when the connection is to end. A refusal skips Handing. The phase decides what
// an epoll event means and what a passed deadline does, so it has to change together with watch
// and setDeadline.
struct HttpFront::Connection {
  enum class Phase { Reading, Handing, Writing, Lingering };

  Connection(Id id, int fd, HttpLimits limits) : id(id), fd(fd), reader(limits) {}
  // The connection owns its socket, so erasing it from connections_ is what closes the descriptor.
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Epoll events, deadlines_ and workers hold this number rather than a pointer; one that outlives
  // the connection is simply not found.
  Id id;
  int fd;
  Phase phase = Phase::Reading;
  HttpRequestReader reader;
  std::string pending;  // bytes after the request being served: the next one's
  // Keeps 100 Continue to one per request, since a body may come in many pieces; finishAnswer
  // clears it.
  bool continueSent = false;
  size_t requests = 0;
  std::string out;
  // The bytes of out before this offset are already sent; writable resumes here.
  size_t outAt = 0;
  bool closeAfter = false;
  uint32_t watching = 0;  // epoll events asked for; 0: not in the set
  // The same time as this connection's entry in deadlines_, which is looked up by it; change it
  // through setDeadline, or the entry can no longer be found and erased.
  std::optional<Clock::time_point> deadline;
  Clock::time_point requestBegan;  // the first byte of the request being read
  size_t requestBytes = 0;         // of it, so far
};

// The eventfd is in the epoll set from the start, while the listener joins in Listen. It is
// non-blocking, so reading it cannot hold up the loop.
HttpFront::HttpFront(Handlers handlers, HttpLimits limits, HttpTimeouts timeouts, size_t maxWorkers,
                     size_t maxRequestsPerConnection)
    : handlers_(std::move(handlers)),
      limits_(limits),
      timeouts_(timeouts),
      maxRequestsPerConnection_(maxRequestsPerConnection),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      workers_(maxWorkers, std::chrono::seconds(10)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
}

HttpFront::~HttpFront() {
  connections_.clear();
  if (listener_ >= 0) ::close(listener_);
  ::close(wake_);
  ::close(epoll_);
}

std::pair<uint16_t, std::string> HttpFront::Listen(uint16_t port) {
  if (epoll_ < 0 || wake_ < 0) return {0, systemText(errno)};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, systemText(errno)};
  // Lets the port be bound again while old connections on it are still in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // With port 0 the system picks one, and getsockname writes the choice into addr, from which the
  // return value is read.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return {0, systemText(err)};
  }
  listener_ = fd;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerId;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
  listening_ = true;
  return {ntohs(addr.sin_port), ""};
}

void HttpFront::Stop() {
  {
    std::lock_guard lock(answersMu_);
    stopRequested_ = true;
  }
  // The flag is set before this write, so the loop that it wakes finds the flag at the top of its
  // next round. The eventfd holds its count, so a wake sent while the loop is busy is not lost.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void HttpFront::Run() {
  bool stopping = false;
  std::vector<epoll_event> events(256);
  for (;;) {
    if (!stopping) {
      std::lock_guard lock(answersMu_);
      stopping = stopRequested_;
    }
    if (stopping) {
      if (listener_ >= 0) {
        ::close(listener_);  // also leaves the epoll set
        listener_ = -1;
        listening_ = false;
      }
      // Connections waiting for a request are closed; those being served
      // get their answers, which end them.
      std::vector<Id> waiting;
      // The ids are collected first because close erases from connections_, which would invalidate
      // the iterator of this loop.
      for (auto& [id, c] : connections_)
        if (c->phase == Connection::Phase::Reading || c->phase == Connection::Phase::Lingering)
          waiting.push_back(id);
      for (Id id : waiting) close(id);
      if (connections_.empty()) return;
    }
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitTimeoutMs());
    // After an interrupting signal n is -1, the event loop below runs zero times, and expired
    // deadlines are still handled.
    if (n < 0 && errno != EINTR) {
      if (handlers_.trouble) handlers_.trouble("epoll_wait: " + systemText(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      Id id = events[i].data.u64;
      if (id == kListenerId) {
        accept();
        continue;
      }
      if (id == kWakeId) {
        // Reading sets the count back to zero; otherwise the level-triggered eventfd would wake
        // the loop without end. It comes before takeAnswers, so an answer added after the swap
        // there raises a new event.
        uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(wake_, &count, sizeof count);
        takeAnswers();
        continue;
      }
      auto it = connections_.find(id);
      if (it == connections_.end()) continue;  // closed earlier in this round
      Connection& c = *it->second;
      if (c.phase == Connection::Phase::Writing)
        writable(c);
      else
        readable(c);
    }
    // Runs after the events, so a request whose last bytes came in this round is served and not
    // timed out.
    expire(Clock::now());
    if (stopping) {
      // Connections still being served then end with their answer. One that went back to Reading
      // earlier in this round is closed at the top of the next.
      for (auto& [id, c] : connections_) c->closeAfter = true;
    }
  }
}

// The time until the nearest deadline or the end of an accept pause; -1, for waiting without
// limit, when there is neither.
int HttpFront::waitTimeoutMs() const {
  std::optional<Clock::time_point> next;
  if (!deadlines_.empty()) next = deadlines_.begin()->first;
  if (!listening_ && listener_ >= 0 && (!next || acceptAgainAt_ < *next)) next = acceptAgainAt_;
  if (!next) return -1;
  // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and spin until the
  // deadline. A deadline already past is clamped to 0, and a distant one to a minute, after which
  // the wait is worked out anew.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
}

void HttpFront::accept() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED concerns one client that left before it was accepted; others may still be
      // queued.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: pause accepting, keep serving.
      Clock::time_point now = Clock::now();
      if (handlers_.trouble && (troubleSaidAt_ == Clock::time_point{} ||
                                now - troubleSaidAt_ > std::chrono::minutes(1))) {
        troubleSaidAt_ = now;
        handlers_.trouble("cannot accept a connection: " + systemText(errno) +
                          " (accepting again shortly; said once a minute)");
      }
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
      // Left in the epoll set, the listener would stay ready and wake the loop at once, again and
      // again. expire puts it back when acceptAgainAt_ has passed.
      listening_ = false;
      acceptAgainAt_ = now + kAcceptPause;
      return;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Id id = nextId_++;
    auto c = std::make_unique<Connection>(id, fd, limits_);
    // The object lives on the heap, so this reference stays good when the pointer moves into the
    // map. The entry must exist before setDeadline, because expire looks up the id of each
    // deadline.
    Connection& conn = *c;
    connections_.emplace(id, std::move(c));
    setDeadline(conn, timeouts_.idle);
    watch(conn, EPOLLIN | EPOLLRDHUP);
  }
}

// Brings the epoll set to the wanted events, and skips the system call when nothing changes. Zero
// takes the socket out altogether, because epoll reports errors and hang-ups even for an empty
// mask.
void HttpFront::watch(Connection& c, uint32_t events) const {
  if (events == c.watching) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  if (events == 0)
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  else
    ::epoll_ctl(epoll_, c.watching == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
  c.watching = events;
}

// Replaces the connection's deadline, so it has one at most. The id in the pair keeps apart
// connections that are due at the same instant.
void HttpFront::setDeadline(Connection& c, std::chrono::milliseconds after) {
  if (c.deadline) deadlines_.erase({*c.deadline, c.id});
  c.deadline.reset();
  // A negative span leaves the connection without a deadline, which is how handOn takes it away.
  if (after.count() < 0) return;
  c.deadline = Clock::now() + after;
  deadlines_.emplace(*c.deadline, c.id);
}

// Destroys the connection, so a reference to it is dead on return. The deadline entry goes first,
// since expire relies on each entry having a live connection.
void HttpFront::close(Id id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (c.deadline) deadlines_.erase({*c.deadline, id});
  connections_.erase(it);  // closing the socket leaves the epoll set
}

void HttpFront::readable(Connection& c) {
  char buf[kReadChunk];
  // At most 16 reads of 64 KiB, 1 MiB, in one turn. Epoll is level-triggered here, so bytes left
  // in the socket raise another event.
  for (int reads = 0; reads < kReadsPerEvent; ++reads) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The client has gone, or sends no more. A request it left half sent
      // is answered in case it still reads.
      if (c.phase == Connection::Phase::Reading &&
          c.reader.state() != HttpRequestReader::State::Idle)
        refuse(c, HttpRefusal{400, "BadRequest",
                              "the connection ended before the whole request had arrived"});
      else
        close(c.id);
      return;
    }
    if (c.phase == Connection::Phase::Lingering) continue;  // read and dropped
    // Copied because takeBytes may end in close, when a refusal cannot be sent, and c must not be
    // touched before the map confirms that it is still there.
    Id id = c.id;
    takeBytes(c, std::string_view(buf, static_cast<size_t>(n)));
    // Served, refused or closed: the rest waits in the socket.
    if (!connections_.count(id) || c.phase != Connection::Phase::Reading) return;
  }
}

// Feeds the reader and acts on the state it reaches. Empty lines before a request leave it Idle,
// so they do not extend the idle deadline.
void HttpFront::takeBytes(Connection& c, std::string_view bytes) {
  bool wasIdle = c.reader.state() == HttpRequestReader::State::Idle;
  size_t used = c.reader.Feed(bytes);
  HttpRequestReader::State state = c.reader.state();
  // A request that is Complete after its first piece skips this, as handOn takes the deadline away
  // at once.
  if (state == HttpRequestReader::State::Head || state == HttpRequestReader::State::Body) {
    if (wasIdle) {
      c.requestBegan = Clock::now();
      c.requestBytes = 0;
    }
    // The deadline moves a second later with each whole MiB that arrives.
    size_t mebibytesBefore = c.requestBytes >> 20;
    c.requestBytes += used;
    // Shifting by 20 counts whole MiB: going from 1000000 to 1100000 bytes takes the count from 0
    // to 1 and moves the deadline.
    if (wasIdle || c.requestBytes >> 20 != mebibytesBefore) {
      // Counted from the first byte, not from now: with the default timeouts, 3 MiB arrived gives
      // 10 + 3 = 13 s in all.
      auto due = c.requestBegan + timeouts_.request +
                 timeouts_.perMiB * static_cast<int64_t>(c.requestBytes >> 20);
      setDeadline(c, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
    }
  }
  switch (state) {
    case HttpRequestReader::State::Idle:
    case HttpRequestReader::State::Head: return;
    case HttpRequestReader::State::Body:
      // A client that waits for leave to send its body gets it at once.
      if (c.reader.head().expectsContinue && !c.continueSent) {
        // A body over the limit was already refused at the head, so such a client gets its 413 in
        // place of this leave.
        c.continueSent = true;
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        [[maybe_unused]] ssize_t sent = ::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
      }
      return;
    case HttpRequestReader::State::Complete:
      // These bytes have left the socket, so epoll will not report them again; finishAnswer feeds
      // them to the reader after the answer.
      c.pending.assign(bytes.substr(used));
      handOn(c);
      return;
    case HttpRequestReader::State::Refused: refuse(c, c.reader.refusal()); return;
  }
}

// Moves a whole request to a worker. Until the answer is back the connection has no deadline and
// is not watched, so what the client sends meanwhile waits in the socket.
void HttpFront::handOn(Connection& c) {
  HttpExchange exchange;
  exchange.head = c.reader.head();
  exchange.body = c.reader.TakeBody();
  // With a maximum of 100 the hundredth request gets true. The front does not act on this itself:
  // the connection ends when the answer has close set.
  exchange.lastOnConnection = ++c.requests >= maxRequestsPerConnection_;
  c.phase = Connection::Phase::Handing;
  setDeadline(c, std::chrono::milliseconds(-1));  // the call has a deadline of its own
  watch(c, 0);
  ++handing_;
  // The task carries the id and not the connection, which belongs to the loop thread. The answer
  // is queued before the eventfd is written, so the woken loop finds it.
  workers_.Submit([this, id = c.id, exchange = std::move(exchange)]() mutable {
    HttpAnswer answer = handlers_.serve(std::move(exchange));
    {
      std::lock_guard lock(answersMu_);
      answers_.emplace_back(id, std::move(answer));
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  });
}

void HttpFront::takeAnswers() {
  std::vector<std::pair<Id, HttpAnswer>> ready;
  {
    std::lock_guard lock(answersMu_);
    // Swapping keeps the lock short: workers can queue more answers while these are being sent.
    ready.swap(answers_);
  }
  for (auto& [id, answer] : ready) {
    --handing_;
    auto it = connections_.find(id);
    if (it == connections_.end()) continue;
    startWriting(*it->second, std::move(answer.bytes), answer.close);
  }
}

// Answers a request that cannot be served and ends the connection, as the place where a next
// request would begin is unknown. c may be destroyed on return.
void HttpFront::refuse(Connection& c, const HttpRefusal& refusal) {
  if (handlers_.refused) handlers_.refused(c.reader.Describe(), refusal);
  std::string body = handlers_.refusalBody ? handlers_.refusalBody(refusal) : refusal.message;
  std::string bytes =
      "HTTP/1.1 " + std::to_string(refusal.status) + " " + reasonPhrase(refusal.status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  c.pending.clear();
  startWriting(c, std::move(bytes), true);
}

void HttpFront::startWriting(Connection& c, std::string bytes, bool close) {
  c.phase = Connection::Phase::Writing;
  c.out = std::move(bytes);
  c.outAt = 0;
  // Only ever turned on, so an answer that would keep the connection does not undo the mark Run
  // sets while stopping.
  c.closeAfter = c.closeAfter || close;
  // One deadline for the whole answer; progress in sending does not extend it.
  setDeadline(c, timeouts_.answer);
  // Tried at once, since the socket usually has room; writable asks for EPOLLOUT only when it has
  // not.
  writable(c);
}

void HttpFront::writable(Connection& c) {
  while (c.outAt < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the process by default.
    ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(c, EPOLLOUT);
      return;
    }
    if (n <= 0) {
      close(c.id);
      return;
    }
    c.outAt += static_cast<size_t>(n);
  }
  finishAnswer(c);
}

void HttpFront::finishAnswer(Connection& c) {
  c.out = std::string();
  c.outAt = 0;
  if (c.closeAfter) {
    startLinger(c);
    return;
  }
  c.phase = Connection::Phase::Reading;
  // Until it is reset, the reader stays Complete and takes no bytes.
  c.reader.Reset();
  c.continueSent = false;
  setDeadline(c, timeouts_.idle);
  watch(c, EPOLLIN | EPOLLRDHUP);
  if (!c.pending.empty()) {
    // Moved to a local because takeBytes assigns to c.pending, and its argument is a view that
    // must not point into that string.
    std::string next = std::move(c.pending);
    c.pending.clear();
    takeBytes(c, next);
  }
}

void HttpFront::startLinger(Connection& c) {
  // The answer is out; what the client still sends is read and dropped
  // for a while, so that closing does not reset the connection before the
  // client has read the answer.
  ::shutdown(c.fd, SHUT_WR);
  c.phase = Connection::Phase::Lingering;
  c.pending = std::string();
  // Lingering ends when the client closes its side or this time is up, whichever comes first.
  setDeadline(c, timeouts_.linger);
  watch(c, EPOLLIN | EPOLLRDHUP);
}

void HttpFront::expire(Clock::time_point now) {
  if (!listening_ && listener_ >= 0 && now >= acceptAgainAt_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerId;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
    listening_ = true;
  }
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Id id = deadlines_.begin()->second;
    // The entry is sure to have a connection, since close removes both together.
    Connection& c = *connections_.at(id);
    // Both records of the old deadline go before refuse, which sets a new one through
    // startWriting.
    deadlines_.erase(deadlines_.begin());
    c.deadline.reset();
    if (c.phase == Connection::Phase::Reading &&
        c.reader.state() != HttpRequestReader::State::Idle) {
      refuse(c, HttpRefusal{408, "RequestTimeout",
                            "the request did not arrive in time: its head and body must arrive "
                            "within " +
                                std::to_string(timeouts_.request.count() / 1000) +
                                " s of its first byte, and " +
                                std::to_string(timeouts_.perMiB.count() / 1000) +
                                " s more for each MiB"});
    } else {
      close(id);  // idle, or not taking its answer, or done lingering
    }
  }
}

}  // namespace cloudfunction::invoke
