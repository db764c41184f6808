#include "cloudfunction/rpc/crash_reply.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "cloudfunction/crash/crash_signals.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/header.h"

namespace cloudfunction::rpc {
namespace {

// A message's bytes built in place, as wire_format.h writes integers.
class FixedOut {
 public:
  explicit FixedOut(std::span<char> room) : room_(room) {}

  void byte(char c) {
    if (size_ < room_.size()) {
      room_[size_] = c;
    } else {
      overflow_ = true;
    }
    ++size_;
  }
  void bytes(std::string_view s) {
    for (char c : s) byte(c);
  }
  void uint(uint64_t v) {
    if (v <= 0x7F) return byte(static_cast<char>(v));
    const int count = (64 - __builtin_clzll(v) + 7) / 8;
    byte(static_cast<char>(256 - count));
    for (int i = count - 1; i >= 0; --i) byte(static_cast<char>(v >> (8 * i)));
  }
  void integer(int64_t v) { uint(wire::IntToUint(v)); }
  void text(std::string_view s) {
    uint(s.size());
    bytes(s);
  }

  std::size_t size() const { return size_; }
  void truncate(std::size_t size) { size_ = size; }
  bool overflowed() const { return overflow_; }
  char* at(std::size_t offset) { return room_.data() + offset; }

 private:
  std::span<char> room_;
  std::size_t size_ = 0;
  bool overflow_ = false;
};

// A record's fields are written by their position, each as the distance
// from the last one written; fields with empty values are left out.
class RecordOut {
 public:
  explicit RecordOut(FixedOut& out) : out_(out) {}
  FixedOut& field(int index) {
    out_.uint(static_cast<uint64_t>(index - last_));
    last_ = index;
    return out_;
  }
  void text(int index, std::string_view s) {
    if (!s.empty()) field(index).text(s);
  }
  void end() { out_.byte(0); }

 private:
  FixedOut& out_;
  int last_ = -1;
};

// Room kept in front of a body for its length, as WireEncoder keeps it.
constexpr std::size_t kLengthRoom = 9;

// One value message: length, type id, value; `value` writes the value.
// The body is written after room for its length, then moved back to right
// after the length, once that is known.
template <class Value>
void message(FixedOut& out, int32_t id, const Value& value) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < kLengthRoom; ++i) out.byte(0);
  out.integer(id);
  value(out);
  if (out.overflowed()) return;
  const std::size_t body = out.size() - start - kLengthRoom;
  char length[kLengthRoom];
  FixedOut lengthOut(length);
  lengthOut.uint(body);
  char* begin = out.at(start);
  for (std::size_t i = 0; i < lengthOut.size(); ++i) begin[i] = length[i];
  const char* from = out.at(start + kLengthRoom);
  char* to = begin + lengthOut.size();
  for (std::size_t i = 0; i < body; ++i) to[i] = from[i];
  out.truncate(start + lengthOut.size() + body);
}

// Types written by this reply, so that a type below two others goes once.
struct WrittenTypes {
  static constexpr std::size_t kMax = 16;
  int32_t ids[kMax];
  std::size_t count = 0;
  bool has(int32_t id) const {
    for (std::size_t i = 0; i < count; ++i)
      if (ids[i] == id) return true;
    return false;
  }
  void add(int32_t id) {
    if (count < kMax) ids[count++] = id;
  }
};

// The definitions of `entry` and the types below it, depth first, that the
// stream has not carried: what WireEncoder sends before a value.
void definitions(FixedOut& out, const wire::WireRegistry::Entry& entry,
                 const wire::WireEncoder& stream, WrittenTypes& written) {
  if (entry.predefined || stream.HasSent(entry.id) || written.has(entry.id)) return;
  out.bytes(entry.definition);
  written.add(entry.id);
  for (const wire::WireRegistry::Entry* below : entry.below)
    definitions(out, *below, stream, written);
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    long put = ::syscall(SYS_sendto, fd, data, size, MSG_NOSIGNAL, nullptr, 0);
    if (put < 0 && errno == ENOTSOCK) put = ::syscall(SYS_write, fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;  // the peer is gone: nobody to answer
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// The reply's bytes: one fault is answered per process.
CLOUDFUNCTION_CRASH_BUFFER char replyBytes[256 * 1024];

}  // namespace

CrashReplyEncoder::CrashReplyEncoder(wire::WireRegistry& registry)
    : response_(&registry.Resolve(wire::schema::Of<Response>())),
      reply_(&registry.Resolve(wire::schema::Of<messages::InvokeResponse>())) {}

std::size_t CrashReplyEncoder::Encode(std::span<char> room, const wire::WireEncoder& stream,
                                      std::string_view serviceMethod, uint64_t seq,
                                      const CrashReplyReport& crash) const {
  FixedOut out(room);
  WrittenTypes written;
  definitions(out, *response_, stream, written);
  message(out, response_->id, [&](FixedOut& o) {
    RecordOut header(o);
    header.text(0, serviceMethod);            // ServiceMethod
    if (seq != 0) header.field(1).uint(seq);  // Seq; Error is empty
    header.end();
  });
  definitions(out, *reply_, stream, written);
  message(out, reply_->id, [&](FixedOut& o) {
    RecordOut reply(o);  // Payload is empty
    reply.field(1);      // Error
    RecordOut report(o);
    report.text(0, crash.Message);
    report.text(1, crash.Type);
    if (crash.FrameCount > 0) {
      report.field(2).uint(crash.FrameCount);  // StackTrace
      for (std::size_t i = 0; i < crash.FrameCount; ++i) {
        const CrashReplyFrame& frame = crash.Frames[i];
        RecordOut element(o);
        element.text(0, frame.Path);
        if (frame.Line != 0) element.field(1).integer(frame.Line);
        element.text(2, frame.Label);
        element.end();
      }
    }
    report.field(3).uint(1);  // ShouldExit
    report.end();
    reply.end();
  });
  return out.overflowed() ? 0 : out.size();
}

const CrashReplyEncoder& CrashReplyEncoder::Process() {
  static const CrashReplyEncoder* const encoder = new CrashReplyEncoder();
  return *encoder;
}

namespace {
// The call this thread runs. A plain pointer without initialisation code,
// so the handler reads it without a call into the thread-local machinery.
constinit thread_local CrashReplyScope* thisThreadsCall = nullptr;
}  // namespace

CrashReplyScope::CrashReplyScope(const CrashReplyStream& stream, const std::string& serviceMethod,
                                 const uint64_t& seq)
    : stream_(stream),
      serviceMethod_(serviceMethod),
      seq_(seq),
      encoder_(CrashReplyEncoder::Process()),
      outer_(thisThreadsCall) {
  thisThreadsCall = this;
}

CrashReplyScope::~CrashReplyScope() { thisThreadsCall = outer_; }

bool CrashReplyScope::AnswerThisThreadsCall(const CrashReplyReport& crash) {
  const CrashReplyScope* call = thisThreadsCall;
  if (call == nullptr) return false;
  // The replies queued before this one go first: one of them may have been
  // sent in part.
  const wire::WireEncoder* stream = call->stream_.queue.TakeOverForCrash(
      kLockWait,
      [](int fd, std::string_view queued) { sendAll(fd, queued.data(), queued.size()); });
  if (stream == nullptr) return false;
  const std::size_t size =
      call->encoder_.Encode(replyBytes, *stream, call->serviceMethod_, call->seq_, crash);
  if (size == 0) return false;
  return sendAll(call->stream_.fd, replyBytes, size);
}

}  // namespace cloudfunction::rpc
