// Reports of crashes that no catch block sees: native faults (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) and std::terminate.
//
// A native fault writes one report to standard error and then ends the
// process by the same signal, with its default action, as it would have
// ended without the report:
//
//   fatal signal SIGSEGV (segmentation violation) at address 0x0 [pc 0x55d0c8a1f2b4]
//   frame 0: pc 0x55d0c8a1f2b4 (exe+0x1a2b4)
//   frame 1: pc 0x55d0c8a1f3c0 (exe+0x1a3c0)
//   ...
//
// The frames are raw return addresses, innermost first, walked along the
// frame pointers from the faulting frame; "exe+OFFSET" is the offset inside
// the executable (for `addr2line -f -i -e EXE OFFSET`), given when the
// address lies in it. The handler runs on an alternate signal stack (a
// stack overflow is reported too, on threads that have one), uses only
// memory set aside at installation and async-signal-safe calls, and reports
// one fault per process: a second fault while reporting ends the process at
// once by its default action.
//
// std::terminate writes the exception in flight (its type by the type-name
// rule, its message and the trace recorded at its throw, symbolised as crash
// reports are) and then aborts; the abort is not reported a second time:
//
//   terminate called after throwing TYPE: MESSAGE
//   	Label (path/file.cc:LINE)
//   ...
#pragma once

namespace cloudfunction {

// Installs the signal handlers, the terminate handler and the calling
// thread's alternate stack. Called once at start-up; later calls do
// nothing.
void InstallCrashHandlers();

// Gives the calling thread an alternate signal stack, once per thread, so
// that a fault on it (a stack overflow included) is reported. Cheap after
// the first call on a thread.
void EnsureCrashStack();

}  // namespace cloudfunction
