// Answering calls from the fatal-signal handler: when the thread that runs
// an Invoke faults, its connection still gets the reply, a crash report
// (cloudfunction/crash/crash_signals.h), and every other Invoke in flight,
// on any connection, gets a report that the process is ending, before the
// process ends. No call is left to end in a bare end of stream.
//
// CrashReplyEncoder writes the bytes that WireEncoder would write for such
// a reply, the Response header {ServiceMethod, Seq, Error ""} and the
// InvokeResponse, with the type definitions that the stream has not carried
// yet, into memory given to it, allocating nothing. CrashReplyScope, made
// around a call by the connection that runs it, puts the call in the
// process's table of calls in flight (fixed in size and set aside before
// any fault, read and written without locks) and makes it the one this
// thread runs; from the handler, AnswerCallsInFlight takes each
// connection's sending lock within a bound, writes those bytes to its
// socket and changes nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "cloudfunction/rpc/send_queue.h"
#include "cloudfunction/wire/wire_encoder.h"
#include "cloudfunction/wire/wire_registry.h"

namespace cloudfunction::rpc {

// The crash report of a native fault, as the reply carries it. The texts
// stay valid until the process ends.
struct CrashReplyFrame {
  std::string_view Label;
  std::string_view Path;
  int Line = 0;
};
struct CrashReplyReport {
  std::string_view Type;     // "SIGSEGV"
  std::string_view Message;  // "segmentation violation at address 0x0"
  const CrashReplyFrame* Frames = nullptr;
  std::size_t FrameCount = 0;
};

class CrashReplyEncoder {
 public:
  // Resolves the reply's types in `registry` now, so that their ids and
  // definitions exist before any fault (the registry allocates; the handler
  // must not).
  explicit CrashReplyEncoder(wire::WireRegistry& registry = wire::WireRegistry::Process());

  // The one of the process registry, made on first use (the first call).
  static const CrashReplyEncoder& Process();

  // The types that crash replies written to one stream have defined, so
  // that a second reply to it does not define them again.
  struct Defined {
    static constexpr std::size_t kMax = 16;
    int32_t ids[kMax];
    std::size_t count = 0;
    bool has(int32_t id) const;
    void add(int32_t id);
  };

  // Writes into `out` the definitions that `stream` has not sent (nor an
  // earlier crash reply to it, by `defined`), the Response header and the
  // InvokeResponse with `crash` as its error report. Returns the number of
  // bytes, or 0 when they do not fit. Async-signal-safe; `stream` must not
  // be written meanwhile (its owner's sending lock is held).
  std::size_t Encode(std::span<char> out, const wire::WireEncoder& stream, Defined& defined,
                     std::string_view serviceMethod, uint64_t seq,
                     const CrashReplyReport& crash) const;
  // The same for the first crash reply to `stream`.
  std::size_t Encode(std::span<char> out, const wire::WireEncoder& stream,
                     std::string_view serviceMethod, uint64_t seq,
                     const CrashReplyReport& crash) const;

 private:
  const wire::WireRegistry::Entry* response_;
  const wire::WireRegistry::Entry* reply_;
};

// What a connection lends the crash answer of one of its calls: its socket
// and its send queue (send_queue.h), which holds the encoder whose
// definitions the stream has carried and the replies not yet sent.
struct CrashReplyStream {
  int fd;
  SendQueue& queue;
};

// A call in flight, for the scope's life: in the process's table of calls in
// flight, and the call this thread runs. Scopes nest; the innermost one is
// this thread's call.
//
// The hook for the connection layer, which makes one around each call that
// can carry a crash report (an Invoke), from the moment it starts to run
// until its response has been handed to the send queue:
//
//   CrashReplyScope inFlight({fd, sendQueue}, header.ServiceMethod, header.Seq);
//   ... run the call; when it responds:
//   if (inFlight.BeginResponse()) {  // false: a crash report answers it
//     sendQueue.Send(...);
//     inFlight.EndResponse();
//   }
//
// The header's ServiceMethod and Seq are read at the fault, so they must
// stay in place until EndResponse. A scope that finds the table full (more
// than kMaxCallsInFlight calls) is this thread's call but not in the table:
// only a fault on its own thread answers it.
class CrashReplyScope {
 public:
  // How long the answers wait for a send queue in all: the faulting thread
  // itself, or another thread sending, may hold one; the replies on that
  // connection are then left out (the report on standard error stays).
  static constexpr std::chrono::milliseconds kLockWait{250};
  // How long they wait for calls that are handing their own responses over.
  static constexpr std::chrono::milliseconds kResponseWait{50};
  static constexpr std::size_t kMaxCallsInFlight = 4096;

  CrashReplyScope(const CrashReplyStream& stream, const std::string& serviceMethod,
                  const uint64_t& seq);
  // Leaves the table. When a fault's answers have taken the call over, it
  // waits for the process to end: they read this scope.
  ~CrashReplyScope();
  CrashReplyScope(const CrashReplyScope&) = delete;
  CrashReplyScope& operator=(const CrashReplyScope&) = delete;

  // Right before the call's own response goes to the send queue: false
  // when a native fault has taken the call over, whose crash report
  // answers it; the response must then not be sent.
  bool BeginResponse() const;
  // Once it has gone (queued or sent): a fault no longer answers the call.
  void EndResponse() const;

  // In the fatal-signal handler, on the faulting thread: answers the call
  // this thread runs with `crash`, and every other call in flight with a
  // report that names the signal and says that the process is ending (Type
  // crash.Type, no frames, ShouldExit true). What each connection has
  // queued goes first. Takes the send queues over and never gives them
  // back: the process ends. Returns the number of calls answered.
  static std::size_t AnswerCallsInFlight(const CrashReplyReport& crash);

 private:
  CrashReplyStream stream_;
  const std::string& serviceMethod_;
  const uint64_t& seq_;
  const CrashReplyEncoder& encoder_;
  CrashReplyScope* outer_;
  long slot_ = -1;  // in the table of calls in flight; -1: not in it
};

}  // namespace cloudfunction::rpc
