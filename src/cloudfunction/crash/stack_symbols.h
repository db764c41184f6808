// The stack walker of crash reports: turns return addresses into frames
// (function, file, line) from the program's debug information, and C++
// function names into the qualified form that formatFrame trims.
//
// Called by convertStack (panic.h) only while a crash report is built; the
// debug information is read on the first such call, never at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace cloudfunction {

// One frame as the walker gives it. Function is the qualified name: the
// package path (namespaces joined by "/"), ".", then the name inside the
// package, whose parts are joined by "." (e.g. "cloudfunction.Function.Invoke",
// "main.hello.lambda1"). File is the source path as the debug information
// gives it.
struct CallFrame {
  std::string Function;
  std::string File;
  int Line = 0;
};

// Appends the frames of the code at `pc`, innermost first: the functions
// inlined at that point, each one frame, then the function that holds the
// code. Appends nothing when `pc` belongs to no known function.
void appendFramesAt(std::uintptr_t pc, std::vector<CallFrame>& out);

// The qualified form of a function name as debug information or a symbol
// table gives it: a mangled C++ name, a demangled one, or a plain name.
//
//   - Namespaces form the package path; a function outside any namespace is
//     in package "main". Anonymous namespaces are left out.
//   - A demangled name does not tell namespaces from classes, so the leading
//     scopes count as namespaces while they begin with a lower-case letter
//     (after any underscores), the team's naming rule, unless the name
//     itself shows a class: template arguments, a local scope (a function),
//     or the scope right before a const, volatile or reference-qualified
//     member function, a constructor or a destructor. Inside std, whose
//     classes are lower case as well, only its known nested namespaces
//     (chrono, filesystem, ranges, __cxx11, ...) count. Everything from the
//     first class on is the name inside the package.
//   - Parameter lists, return types, template arguments, ABI tags and clone
//     suffixes are dropped.
//   - A lambda is "lambdaN" inside its enclosing scope, N as the compiler
//     numbers it there ("main.hello.lambda1" for the first lambda in the
//     free function hello); its call operator is not named separately.
//   - A name that is not mangled and has no scope (the debug information of
//     an inlined function with internal linkage, or a C function) is taken
//     as a free function: "main." and the name.
std::string qualifiedFunctionName(std::string_view name);

}  // namespace cloudfunction

// ---- Symbolising in the fatal-signal handler --------------------------------
//
// The handler of native faults (crash_signals.cc) symbolises without the
// heap, since the fault may lie inside malloc: libbacktrace (built to take
// its memory with mmap) reads the debug information, names are outlined by
// demangleOutline (signal_safe_demangle.h) and qualified by the same rules
// as qualifiedFunctionName, in strings of `memory`.

namespace cloudfunction {

// One frame found by symbolizeWithoutHeap: Function qualified as
// qualifiedFunctionName gives it, File as the debug information gives it.
// Both are empty for an address that belongs to no known function.
struct BareFrame {
  std::string_view Function;
  std::string_view File;
  int Line = 0;
};

// Looks up each address of `lookups` (exact code addresses: a return
// address less one), and calls `each(context, index, frame)` for each frame
// found there, innermost first (inlined calls each one), or once with an
// empty frame when none is. `memory` serves every string made meanwhile
// (it becomes the default memory resource for the duration); the frames'
// texts live in it. Waits up to `waitMillis` for the walker held by another
// thread's crash report; returns false, having called nothing, when it
// stays held or cannot be created. Async-signal-safe as far as libbacktrace
// is (it opens and maps files and calls dl_iterate_phdr).
bool symbolizeWithoutHeap(const std::uintptr_t* lookups, std::size_t count,
                          std::pmr::memory_resource& memory, int waitMillis,
                          void (*each)(void* context, std::size_t index, const BareFrame& frame),
                          void* context);

}  // namespace cloudfunction
