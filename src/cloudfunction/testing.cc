/*
 * Runs a handler inside the test process and compares JSON texts by value. InvokeHandler builds a
 * request from the event and the Invocation, redirects file descriptor 1 and the logger when
 * asked, calls Function::Invoke and gathers payload, error and output into a Reply. The
 * redirections are process-wide, so capturing calls take turns on one lock. JsonDiff is separate:
 * it validates both texts, reads them into jsonNode trees and walks the two together to the first
 * difference.
 */
#include "cloudfunction/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
  // Acquires in steps, each undoing the earlier ones on failure, since the destructor does not run
  // for a constructor that throws. The reader thread starts before descriptor 1 is redirected, so
  // captured writes have someone draining them from the start.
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
      // Saved first, because the close calls in release() may overwrite errno.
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
    // Pushes out text that stdio buffered before the call, which would otherwise land in the
    // capture.
    std::fflush(stdout);
    saved_ = ::dup(1);  // -1 when standard output was closed
    if (::dup2(writer_, 1) < 0) {
      int error = errno;
      // The thread is already running here and must be joined: destroying a joinable std::thread
      // ends the process.
      finish();
      release();
      fail("dup2", error);
    }
  }

  ~stdoutCapture() {
    // Still joinable only when finish() was not reached, as when the call threw; standard output
    // is put back in that case too.
    if (thread_.joinable()) finish();
    release();
  }

  stdoutCapture(const stdoutCapture&) = delete;
  stdoutCapture& operator=(const stdoutCapture&) = delete;

  // Puts standard output back and returns the writes made meanwhile.
  std::vector<std::string> finish() {
    // Text still in the stdio buffer belongs to the call, so it is flushed while descriptor 1
    // still leads to the socket.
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
    // No lock guards writes_: the reader thread alone touches it until the join, and this thread
    // only afterwards.
    return std::move(writes_);
  }

 private:
  // Waits in poll until a write or the stop byte arrives. Once stopping, it skips poll and keeps
  // receiving without blocking until the queue is empty, so writes queued before the stop are
  // still collected.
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

  // Closes whatever is open and resets it to -1, so it works on a half-built capture. Once the
  // thread has started, it must be joined first, as it polls two of these descriptors.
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

// The logger's lines, taken into `lines` from any thread for as long as
// the capture lives.
class logCapture {
 public:
  // Keeps a reference to `lines`, so the vector must outlive the capture.
  explicit logCapture(std::vector<log::Line>& lines) {
    log::logdetail::SetCapture([&lines](log::Line line) { lines.push_back(std::move(line)); });
  }
  ~logCapture() { log::logdetail::SetCapture(nullptr); }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;
};

// File descriptor 1 and the logger belong to the whole process: one
// capture at a time.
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
  // Rounds down rather than toward zero, so Nanos stays within 0 to 999999999 even before the
  // epoch: -1.5 s becomes Seconds -2 and Nanos 500000000.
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
  // Read once and used for both the deadline and the time limit, so a Timeout of 5 s gives exactly
  // 5000 ms.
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
  // A given limit is passed on as it is, even if it disagrees with the deadline.
  if (facts.TimeLimitInMs) {
    req.TimeLimitInMs = *facts.TimeLimitInMs;
  } else {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // A deadline already past gives 0, and one too far off for 32 bits gives INT32_MAX.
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
  // The deadline is fixed here, before the lock is taken, so waiting for another capturing call
  // uses up part of Timeout.
  const messages::InvokeRequest req = MakeRequest(event, facts);
  const Function function(handler);
  messages::InvokeResponse response;
  Reply reply;
  errors::Error failed;
  std::unique_lock<std::mutex> hold(captureLock(), std::defer_lock);
  // Held until the function returns; a call that captures nothing never takes it and can run
  // beside others.
  if (facts.CaptureStdout || facts.CaptureLogs) hold.lock();
  {
    // Declared in an inner scope so that the logger is released before reply.Logs is read below.
    // If Invoke throws, leaving the scope restores both outputs.
    std::optional<logCapture> logs;
    if (facts.CaptureLogs) logs.emplace(reply.Logs);
    if (facts.CaptureStdout) {
      stdoutCapture capture;
      failed = function.Invoke(req, response);
      reply.StdoutWrites = capture.finish();
    } else {
      failed = function.Invoke(req, response);
    }
  }
  for (const log::Line& line : reply.Logs) reply.Log += line.Text();
  // Invoke carries every outcome in the reply and returns no error; should
  // it ever return one, the call has failed as the host would see it.
  if (failed) response.Error = functionErrorResponse(failed);
  for (const std::string& w : reply.StdoutWrites) reply.Stdout += w;
  reply.Payload.assign(response.Payload.begin(), response.Payload.end());
  reply.Error = std::move(response.Error);
  return reply;
}

namespace {

// A JSON value, read from text that json::Valid has accepted.
struct jsonNode {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  // Points into the text given to jsonReader, which must outlive the node.
  std::string_view text;  // the value as written
  std::string string;     // a string's value, its escapes read
  // Also holds a Bool, as 1 or 0, so both kinds share one comparison.
  double number = 0;
  // For an object, elements[i] belongs to keys[i]; the two vectors must change together.
  std::vector<jsonNode> elements;  // an array's, or an object's member values
  std::vector<std::string> keys;   // an object's keys, in the order written
};

// A recursive-descent reader with a single cursor, at_. It checks neither syntax nor, in most
// places, the end of the text, so json::Valid must have accepted the input first.
class jsonReader {
 public:
  explicit jsonReader(std::string_view text) : text_(text) {}

  jsonNode value() {
    space();
    jsonNode n;
    const size_t start = at_;
    const char c = text_[at_];
    if (c == '{') {
      n.kind = jsonNode::Object;
      ++at_;
      space();
      while (text_[at_] != '}') {
        space();
        std::string key = string();
        space();
        ++at_;  // ':'
        jsonNode member = value();
        // A repeated key: the last one counts, as when decoding.
        auto same = std::find(n.keys.begin(), n.keys.end(), key);
        // The old entry leaves both vectors and the new one goes to the end: {"a":1,"b":2,"a":3}
        // is kept as b=2, a=3.
        if (same != n.keys.end()) {
          n.elements.erase(n.elements.begin() + (same - n.keys.begin()));
          n.keys.erase(same);
        }
        n.keys.push_back(std::move(key));
        n.elements.push_back(std::move(member));
        space();
        if (text_[at_] == ',') ++at_;
      }
      ++at_;
    } else if (c == '[') {
      n.kind = jsonNode::Array;
      ++at_;
      space();
      while (text_[at_] != ']') {
        n.elements.push_back(value());
        space();
        if (text_[at_] == ',') ++at_;
        space();
      }
      ++at_;
    } else if (c == '"') {
      n.kind = jsonNode::String;
      n.string = string();
    } else if (c == 't' || c == 'f' || c == 'n') {
      n.kind = c == 'n' ? jsonNode::Null : jsonNode::Bool;
      n.number = c == 't';
      // Steps over the literal by length: five characters for false, four for true and null.
      at_ += c == 'f' ? 5 : 4;
    } else {
      n.kind = jsonNode::Number;
      // Finds nothing when the number ends the text. The copy is needed because strtod reads up to
      // a terminating null, which a string_view does not promise.
      const size_t end = text_.find_first_not_of("+-0123456789.eE", at_);
      const std::string literal(text_.substr(at_, end - at_));
      n.number = std::strtod(literal.c_str(), nullptr);
      at_ = end == std::string_view::npos ? text_.size() : end;
    }
    n.text = text_.substr(start, at_ - start);
    return n;
  }

 private:
  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      // Setting bit 0x20 lowers a letter, so E and e both give 14; "00e9" reads as 233.
      v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return v;
  }

  // Appends a code point in one to four bytes, the first carrying the high bits and each later one
  // six more: 0xE9 becomes C3 A9.
  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Expects at_ on the opening quote and leaves it past the closing one. An escaped quote is
  // consumed with its backslash, so a quote seen by the loop test ends the string.
  std::string string() {
    std::string out;
    ++at_;  // '"'
    while (text_[at_] != '"') {
      if (text_[at_] != '\\') {
        out += text_[at_++];
        continue;
      }
      ++at_;
      const char e = text_[at_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            const size_t back = at_;
            at_ += 2;
            const unsigned low = hex4();
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The second escape is no low half, so the cursor goes back and the main loop reads
              // it as a character of its own.
              at_ = back;
            }
          }
          utf8(out, cp);
          break;
        }
        default: out += e;  // '"', '\\', '/'
      }
    }
    ++at_;
    return out;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// A value as a difference shows it: as written, long ones cut short.
std::string shown(const jsonNode* n) {
  if (n == nullptr) return "nothing";
  constexpr size_t kMost = 60;
  if (n->text.size() <= kMost) return std::string(n->text);
  return std::string(n->text.substr(0, kMost)) + "...";
}

// Tells whether a key can follow a dot in a path. Empty keys, a leading digit and anything outside
// ASCII letters, digits and underscore need the bracket form: $.sku, but $["2x"] and $["a b"].
bool plainKey(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string memberPath(const std::string& path, const std::string& key) {
  if (plainKey(key)) return path + "." + key;
  std::string quoted;
  // Marshal returns an error when it fails; the path then shows "?" for the key.
  if (json::Marshal(key, quoted)) quoted = "\"?\"";
  return path + "[" + quoted + "]";
}

// Returns the first difference in depth-first order, or an empty string when the values are equal.
// A null pointer stands for a side that has no value at this path, and at most one side may be
// null.
std::string difference(const std::string& path, const jsonNode* want, const jsonNode* got) {
  auto differ = [&] { return path + ": want " + shown(want) + ", got " + shown(got); };
  // Different kinds never match, so 3 and "3" differ.
  if (want == nullptr || got == nullptr || want->kind != got->kind) return differ();
  switch (want->kind) {
    case jsonNode::Null: return "";
    case jsonNode::Bool:
    case jsonNode::Number:
      // Compares by value, so 1, 1.0 and 10e-1 are equal.
      return want->number == got->number || want->text == got->text ? "" : differ();
    case jsonNode::String: return want->string == got->string ? "" : differ();
    case jsonNode::Array:
      // Runs to the longer length so that surplus elements are reported: [1] against [1,2] gives
      // "$[1]: want nothing, got 2".
      for (size_t i = 0; i < std::max(want->elements.size(), got->elements.size()); ++i) {
        const jsonNode* w = i < want->elements.size() ? &want->elements[i] : nullptr;
        const jsonNode* g = i < got->elements.size() ? &got->elements[i] : nullptr;
        std::string d = difference(path + "[" + std::to_string(i) + "]", w, g);
        if (!d.empty()) return d;
      }
      return "";
    case jsonNode::Object: {
      auto find = [](const jsonNode* n, const std::string& key) -> const jsonNode* {
        auto at = std::find(n->keys.begin(), n->keys.end(), key);
        return at == n->keys.end() ? nullptr : &n->elements[at - n->keys.begin()];
      };
      for (size_t i = 0; i < want->keys.size(); ++i) {
        const std::string& key = want->keys[i];
        std::string d = difference(memberPath(path, key), &want->elements[i], find(got, key));
        if (!d.empty()) return d;
      }
      // Keys of `want` missing from `got` were reported above; this pass finds those only `got`
      // has.
      for (size_t i = 0; i < got->keys.size(); ++i) {
        const std::string& key = got->keys[i];
        if (find(want, key) == nullptr)
          return difference(memberPath(path, key), nullptr, &got->elements[i]);
      }
      return "";
    }
  }
  return "";
}

}  // namespace

std::string JsonDiff(std::string_view want, std::string_view got) {
  // Validation must come before jsonReader, which relies on it. When both texts are malformed,
  // only `want` is reported.
  if (errors::Error e = json::Valid(want)) return "want is not JSON: " + e->Error();
  if (errors::Error e = json::Valid(got)) return "got is not JSON: " + e->Error();
  const jsonNode w = jsonReader(want).value();
  const jsonNode g = jsonReader(got).value();
  return difference("$", &w, &g);
}

}  // namespace cloudfunction::test
