// Reports of crashes that no catch block sees: native faults (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) and std::terminate.
//
// A native fault writes one report to standard error, answers the call that
// the faulting thread runs and the other calls in flight (through the
// answer set by SetCrashAnswer) and then ends the process by the same
// signal, with its default action, as it would have ended without the
// report:
//
//   fatal signal SIGSEGV (segmentation violation) at address 0x0 [pc 0x55d0c8a1f2b4]
//   	writeThroughNull (functions/faulty.cc:152)
//   	misbehave (functions/faulty.cc:160)
//   	...
//   	Function.Invoke (cloudfunction/function.cc:101)
//   	pc 0x7f3b2c029d90 (exe+0x29d90)
//
// The first line names the signal, its meaning, the faulting address
// (si_addr; left out for SIGABRT) and the program counter. Each frame
// follows on a line of its own, innermost first, starting at the faulting
// function, at most 32: labels and paths as crash reports give them (panic.h,
// formatFrame), inlined calls each one frame. An address that no debug
// information or symbol names is written raw, "pc ADDRESS", with
// "(exe+OFFSET)" when it lies in the executable (for `addr2line -f -i -e EXE
// OFFSET`). The frames are symbolised in a copy of the process (a raw fork),
// so that a fault in the symbolising ends only the copy and the time it
// takes is bounded: every frame is written raw when the frames do not come
// within 60% of the report's bound (the debug information is read on first
// use, which a starved CPU makes slow), when another thread's crash report
// holds the walker for longer than a moment, or when no copy can be made.
//
// The reply to the call has Type the signal's name ("SIGSEGV"), Message its
// meaning and the address ("segmentation violation at address 0x0"; for
// SIGABRT just "aborted"), the same frames (a raw one with an empty Path,
// Line 0 and the Label "pc ADDRESS (exe+OFFSET)") and ShouldExit true.
//
// The handler runs on an alternate signal stack (a stack overflow is
// reported too, on threads that have one), uses only memory set aside before
// the fault (it never calls malloc, so a fault inside the allocator is
// reported as well) and reports one fault per process. It never hangs: on
// entry it sets an alarm of one second (CF_CRASH_REPORT_MS, read at
// installation, sets another bound in milliseconds) whose default action
// (SIGALRM) ends the process, whatever blocks meanwhile (a full
// standard-error pipe, a peer that does not read, a lock held elsewhere); a
// second fault while reporting ends the process at once by its default
// action; other threads that fault meanwhile wait for the end.
//
// std::terminate writes the exception in flight (its type by the type-name
// rule, its message and the trace recorded at its throw, symbolised as crash
// reports are) and then aborts; the abort is not reported a second time:
//
//   terminate called after throwing TYPE: MESSAGE
//   	Label (path/file.cc:LINE)
//   ...
#pragma once

#include <cstddef>
#include <string_view>

// For zero-filled buffers that only a crash report writes: placed after
// every other zero-filled variable (GNU ld puts .lbss after .bss), so that
// the small variables that start-up touches share fewer pages and a fresh
// process faults in fewer of them. Clang would give such a section contents
// in the file, so with Clang the buffers stay where they are.
#if defined(__GNUC__) && !defined(__clang__)
#define CLOUDFUNCTION_CRASH_BUFFER [[gnu::section(".lbss.cloudfunction")]]
#else
#define CLOUDFUNCTION_CRASH_BUFFER
#endif

namespace cloudfunction {

// Installs the signal handlers, the terminate handler and the calling
// thread's alternate stack. Called once at start-up; later calls do
// nothing.
void InstallCrashHandlers();

// Gives the calling thread an alternate signal stack, once per thread, so
// that a fault on it (a stack overflow included) is reported. Cheap after
// the first call on a thread. Every thread that runs calls makes it before
// its first call (pool threads at their start).
void EnsureCrashStack();

// One frame of a native fault's report.
struct CrashFrame {
  std::string_view Label;
  std::string_view Path;
  int Line = 0;
};

// A native fault, as the call it interrupted is answered with it. The texts
// live in memory of the handler, until the process ends.
struct NativeCrash {
  std::string_view Type;     // the signal's name: "SIGSEGV"
  std::string_view Message;  // "segmentation violation at address 0x0"
  const CrashFrame* Frames = nullptr;
  std::size_t FrameCount = 0;
};

// Answers the call that the faulting thread runs, if it runs one, and the
// other calls in flight. Called in the signal handler, on the faulting
// thread, after the report on standard error: it may use only
// async-signal-safe calls and memory set aside before, and must not wait
// without a bound (the process ends within a second anyway).
using CrashAnswer = void (*)(const NativeCrash& crash);

// Sets the answer for the process (StartHandler sets the connection
// layer's, rpc::CrashReplyScope::AnswerCallsInFlight, which also answers
// the other calls in flight); null for none.
void SetCrashAnswer(CrashAnswer answer);

}  // namespace cloudfunction
