#include "cloudfunction/rpc/crash_reply.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

// The definitions of `entry` and the types below it, depth first, that the
// stream has not carried: what WireEncoder sends before a value.
void definitions(FixedOut& out, const wire::WireRegistry::Entry& entry,
                 const wire::WireEncoder& stream, CrashReplyEncoder::Defined& written) {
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

// The replies' bytes, one at a time: one fault is answered per process.
CLOUDFUNCTION_CRASH_BUFFER char replyBytes[256 * 1024];

}  // namespace

bool CrashReplyEncoder::Defined::has(int32_t id) const {
  for (std::size_t i = 0; i < count; ++i)
    if (ids[i] == id) return true;
  return false;
}

void CrashReplyEncoder::Defined::add(int32_t id) {
  if (count < kMax) ids[count++] = id;
}

CrashReplyEncoder::CrashReplyEncoder(wire::WireRegistry& registry)
    : response_(&registry.Resolve(wire::schema::Of<Response>())),
      reply_(&registry.Resolve(wire::schema::Of<messages::InvokeResponse>())) {}

std::size_t CrashReplyEncoder::Encode(std::span<char> room, const wire::WireEncoder& stream,
                                      std::string_view serviceMethod, uint64_t seq,
                                      const CrashReplyReport& crash) const {
  Defined none;
  return Encode(room, stream, none, serviceMethod, seq, crash);
}

std::size_t CrashReplyEncoder::Encode(std::span<char> room, const wire::WireEncoder& stream,
                                      Defined& defined, std::string_view serviceMethod,
                                      uint64_t seq, const CrashReplyReport& crash) const {
  FixedOut out(room);
  // Kept only when the reply fits: the bytes that define them go out then.
  Defined written = defined;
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
  if (out.overflowed()) return 0;
  defined = written;
  return out.size();
}

const CrashReplyEncoder& CrashReplyEncoder::Process() {
  static const CrashReplyEncoder* const encoder = new CrashReplyEncoder();
  return *encoder;
}

namespace {

// The call this thread runs. A plain pointer without initialisation code,
// so the handler reads it without a call into the thread-local machinery.
constinit thread_local CrashReplyScope* thisThreadsCall = nullptr;

// ---- The table of calls in flight ----------------------------------------------
//
// A slot goes free -> taking -> running, then running -> responding ->
// answered while the call hands its response over, and back to free when
// the scope ends. The handler claims running slots (running -> claimed):
// a claimed call's own response is never sent, and its scope waits for the
// end of the process. Lock-free, so the handler may read it at any moment.

enum SlotState : int { kFree, kTaking, kRunning, kResponding, kAnswered, kClaimed };

// A cache line each: a thread's call touches no line of another's.
struct alignas(64) Slot {
  std::atomic<int> state{kFree};
  std::atomic<CrashReplyScope*> call{nullptr};
};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<CrashReplyScope*>::is_always_lock_free);

constinit Slot slots[CrashReplyScope::kMaxCallsInFlight];
constinit std::atomic<std::size_t> nextSlot{0};
// The slot the thread's calls take first: the one its last call had, so a
// thread's calls reuse one slot and share no counter with other threads.
constexpr std::size_t kNoSlot = ~std::size_t{0};
constinit thread_local std::size_t preferredSlot = kNoSlot;

long monotonicMillis() {
  timespec now{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

void sleepMillisecond() {
  const timespec millisecond{0, 1'000'000};
  ::syscall(SYS_nanosleep, &millisecond, nullptr);
}

// A send queue taken over by the handler, with the types that its crash
// replies have defined.
struct TakenQueue {
  SendQueue* queue;
  const wire::WireEncoder* stream;  // null: it could not be taken
  CrashReplyEncoder::Defined defined;
};
constinit TakenQueue takenQueues[CrashReplyScope::kMaxCallsInFlight]{};
constinit std::size_t takenCount = 0;

// The claimed calls, by slot.
constinit long claimed[CrashReplyScope::kMaxCallsInFlight]{};
constinit std::size_t claimedCount = 0;

// The report of the calls that did not fault: the signal, and that the
// process is ending.
constinit char endingText[512]{};

}  // namespace

CrashReplyScope::CrashReplyScope(const CrashReplyStream& stream, const std::string& serviceMethod,
                                 const uint64_t& seq)
    : stream_(stream),
      serviceMethod_(serviceMethod),
      seq_(seq),
      encoder_(CrashReplyEncoder::Process()),
      outer_(thisThreadsCall) {
  thisThreadsCall = this;
  if (preferredSlot == kNoSlot) preferredSlot = nextSlot.fetch_add(1, std::memory_order_relaxed);
  const std::size_t from = preferredSlot;
  for (std::size_t i = 0; i < kMaxCallsInFlight; ++i) {
    const std::size_t at = (from + i) % kMaxCallsInFlight;
    Slot& slot = slots[at];
    int free = kFree;
    if (!slot.state.compare_exchange_strong(free, kTaking, std::memory_order_acquire)) continue;
    slot.call.store(this, std::memory_order_relaxed);
    slot.state.store(kRunning, std::memory_order_release);
    slot_ = static_cast<long>(at);
    preferredSlot = at;
    return;
  }
}

CrashReplyScope::~CrashReplyScope() {
  thisThreadsCall = outer_;
  if (slot_ < 0) return;
  Slot& slot = slots[slot_];
  for (int state = slot.state.load(std::memory_order_acquire);;) {
    if (state == kClaimed) {
      // The fault's answers read this scope until the process ends.
      for (;;) ::pause();
    }
    if (slot.state.compare_exchange_weak(state, kFree, std::memory_order_acq_rel)) return;
  }
}

bool CrashReplyScope::BeginResponse() const {
  if (slot_ < 0) return true;
  int running = kRunning;
  return slots[slot_].state.compare_exchange_strong(running, kResponding,
                                                    std::memory_order_acq_rel);
}

void CrashReplyScope::EndResponse() const {
  if (slot_ >= 0) slots[slot_].state.store(kAnswered, std::memory_order_release);
}

namespace {

// `queue` taken over (once), or null when it could not be had by
// `deadline`.
TakenQueue* takeOver(SendQueue& queue, long deadline) {
  for (std::size_t i = 0; i < takenCount; ++i)
    if (takenQueues[i].queue == &queue) return takenQueues[i].stream ? &takenQueues[i] : nullptr;
  const long left = deadline - monotonicMillis();
  TakenQueue& taken = takenQueues[takenCount++];
  taken.queue = &queue;
  taken.defined = {};
  taken.stream = queue.TakeOverForCrash(
      std::chrono::milliseconds(left > 0 ? left : 0),
      [](int fd, std::string_view queued) { sendAll(fd, queued.data(), queued.size()); });
  return taken.stream ? &taken : nullptr;
}

void appendText(std::size_t& at, std::string_view text) {
  for (char c : text)
    if (at + 1 < sizeof endingText) endingText[at++] = c;
  endingText[at] = '\0';
}

}  // namespace

std::size_t CrashReplyScope::AnswerCallsInFlight(const CrashReplyReport& crash) {
  CrashReplyScope* const mine = thisThreadsCall;
  // The calls to answer: every one that has not begun to hand its own
  // response over. This thread's call is answered when it is not in the
  // table as well.
  claimedCount = 0;
  bool mineClaimed = mine != nullptr && mine->slot_ < 0;
  for (std::size_t i = 0; i < kMaxCallsInFlight; ++i) {
    int running = kRunning;
    if (!slots[i].state.compare_exchange_strong(running, kClaimed, std::memory_order_acq_rel))
      continue;
    claimed[claimedCount++] = static_cast<long>(i);
    if (slots[i].call.load(std::memory_order_relaxed) == mine) mineClaimed = true;
  }
  // Calls handing their responses over finish before the queues are taken:
  // they take the queues' locks.
  const long start = monotonicMillis();
  for (bool handing = true; handing && monotonicMillis() - start < kResponseWait.count();) {
    handing = false;
    for (std::size_t i = 0; i < kMaxCallsInFlight && !handing; ++i)
      handing = slots[i].state.load(std::memory_order_acquire) == kResponding;
    if (handing) sleepMillisecond();
  }

  std::size_t at = 0;
  appendText(at, "the process is ending: ");
  appendText(at, crash.Type);
  appendText(at, " (");
  appendText(at, crash.Message);
  appendText(at, ") in another call");
  const CrashReplyReport ending{crash.Type, {endingText, at}, nullptr, 0};

  const long deadline = monotonicMillis() + kLockWait.count();
  std::size_t answered = 0;
  auto answer = [&](const CrashReplyScope& call, const CrashReplyReport& report) {
    TakenQueue* taken = takeOver(call.stream_.queue, deadline);
    if (taken == nullptr) return;
    const std::size_t size = call.encoder_.Encode(replyBytes, *taken->stream, taken->defined,
                                                  call.serviceMethod_, call.seq_, report);
    if (size > 0 && sendAll(call.stream_.fd, replyBytes, size)) ++answered;
  };
  // This thread's call first: its report is the one that says what failed.
  if (mine != nullptr && mineClaimed) answer(*mine, crash);
  for (std::size_t i = 0; i < claimedCount; ++i) {
    const CrashReplyScope* call = slots[claimed[i]].call.load(std::memory_order_relaxed);
    if (call != nullptr && call != mine) answer(*call, ending);
  }
  return answered;
}

}  // namespace cloudfunction::rpc
