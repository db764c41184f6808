// Answering a call from the fatal-signal handler: when the thread that runs
// an Invoke faults, its connection still gets the reply, a crash report
// (cloudfunction/crash/crash_signals.h), before the process ends.
//
// CrashReplyEncoder writes the bytes that WireEncoder would write for that
// reply, the Response header {ServiceMethod, Seq, Error ""} and the
// InvokeResponse, with the type definitions that the stream has not carried
// yet, into memory given to it, allocating nothing. CrashReplyScope, made
// around a call by the connection that runs it, makes that call the one
// this thread runs; from the handler, AnswerThisThreadsCall takes the
// connection's sending lock within a bound, writes those bytes to the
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

  // Writes into `out` the definitions that `stream` has not sent, the
  // Response header and the InvokeResponse with `crash` as its error
  // report. Returns the number of bytes, or 0 when they do not fit.
  // Async-signal-safe; `stream` must not be written meanwhile (its owner's
  // sending lock is held).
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

// Makes the call that this thread runs, for the scope's life, the one that
// AnswerThisThreadsCall answers. The header's ServiceMethod and Seq are
// read at the fault. Scopes nest; the innermost one answers.
class CrashReplyScope {
 public:
  // How long the answer waits for the send queue: the faulting thread
  // itself, or another thread sending, may hold it; the reply is then left
  // out (the report on standard error stays).
  static constexpr std::chrono::milliseconds kLockWait{250};

  CrashReplyScope(const CrashReplyStream& stream, const std::string& serviceMethod,
                  const uint64_t& seq);
  ~CrashReplyScope();
  CrashReplyScope(const CrashReplyScope&) = delete;
  CrashReplyScope& operator=(const CrashReplyScope&) = delete;

  // In the fatal-signal handler, on the faulting thread: writes the reply
  // to the call this thread runs, if it runs one, and returns whether it
  // did. Takes the send queue over and never gives it back: the process
  // ends.
  static bool AnswerThisThreadsCall(const CrashReplyReport& crash);

 private:
  CrashReplyStream stream_;
  const std::string& serviceMethod_;
  const uint64_t& seq_;
  const CrashReplyEncoder& encoder_;
  CrashReplyScope* outer_;
};

}  // namespace cloudfunction::rpc
