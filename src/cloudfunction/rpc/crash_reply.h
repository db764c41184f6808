// Answering a call from the fatal-signal handler: when the thread that runs
// an Invoke faults, its connection still gets the reply, a crash report
// (crash_signals.h), before the process ends.
//
// CrashReplyEncoder writes the bytes that WireEncoder would write for that
// reply, the Response header {ServiceMethod, Seq, Error ""} and the
// InvokeResponse, with the type definitions that the stream has not carried
// yet, into memory given to it, allocating nothing. CrashReplyScope, made
// around a call by the connection that runs it, sets the thread's crash
// answer: it takes the connection's sending lock within a bound, writes
// those bytes to the socket and changes nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "cloudfunction/crash_signals.h"
#include "cloudfunction/rpc/wire_encoder.h"
#include "cloudfunction/rpc/wire_registry.h"

namespace cloudfunction::rpc {

class CrashReplyEncoder {
 public:
  // Resolves the reply's types in `registry` now, so that their ids and
  // definitions exist before any fault (the registry allocates; the handler
  // must not).
  explicit CrashReplyEncoder(WireRegistry& registry = WireRegistry::Process());

  // The one of the process registry, made on first use (the first call).
  static const CrashReplyEncoder& Process();

  // Writes into `out` the definitions that `stream` has not sent, the
  // Response header and the InvokeResponse with `crash` as its error
  // report. Returns the number of bytes, or 0 when they do not fit.
  // Async-signal-safe; `stream` must not be written meanwhile (its owner's
  // sending lock is held).
  std::size_t Encode(std::span<char> out, const WireEncoder& stream,
                     std::string_view serviceMethod, uint64_t seq,
                     const NativeCrash& crash) const;

 private:
  const WireRegistry::Entry* response_;
  const WireRegistry::Entry* reply_;
};

// What a connection lends the crash answer of one of its calls: its socket,
// its sending lock (held from a response's header to its flush) and the
// encoder whose definitions the stream has carried.
struct CrashReplyStream {
  int fd;
  std::mutex& sendLock;
  const WireEncoder& encoder;
};

// Answers the call that this thread runs with the crash report when the
// thread faults, for the scope's life. The header's ServiceMethod and Seq
// are read at the fault. Taking the sending lock waits at most
// kLockWait: the faulting thread itself, or another thread stuck in a
// write, may hold it; the reply is then left out (the report on standard
// error stays). The lock is never released: the process ends.
class CrashReplyScope {
 public:
  static constexpr std::chrono::milliseconds kLockWait{250};

  CrashReplyScope(const CrashReplyStream& stream, const std::string& serviceMethod,
                  const uint64_t& seq);
  CrashReplyScope(const CrashReplyScope&) = delete;
  CrashReplyScope& operator=(const CrashReplyScope&) = delete;

 private:
  static void answer(void* context, const NativeCrash& crash);

  CrashReplyStream stream_;
  const std::string& serviceMethod_;
  const uint64_t& seq_;
  const CrashReplyEncoder& encoder_;
  CrashAnswerScope scope_;
};

}  // namespace cloudfunction::rpc
