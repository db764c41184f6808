// Crash reports: the crash value as text and the call chain at the crash,
// trimmed to short frames. This is the crash folder's main header.
//
// How a crash becomes a report:
//   at the throw   throw_capture.cc records the raw return addresses of the
//                  throwing chain beside the thrown object (the linker wraps
//                  __cxa_throw; throw_interposer.cc takes the shared
//                  library's throws; throw_hook.h joins the two). Nothing is
//                  symbolised yet.
//   at the catch   Function::Invoke catches what leaves the handler and asks
//                  getPanicInfo() (here) for the value's text and the chain
//                  recorded at its throw.
//   at a signal    crash_signals.cc takes native faults and std::terminate:
//                  it walks the stack itself, with memory set aside and the
//                  heap-free demangler (signal_safe_demangle.h), writes the
//                  report to standard error and answers the faulting call
//                  through the answer set by SetCrashAnswer.
//   the frames     stack_symbols.cc turns addresses into function, file and
//                  line from the debug information, on first use only;
//                  convertStack and formatFrame (here) trim them to the
//                  report's frames, at most defaultErrorFrameCount.
//
// Function::Invoke catches every exception that leaves the handler and,
// inside its catch block, takes the report's Message and StackTrace from
// getPanicInfo(). The chain is the one recorded where the exception was
// thrown (throw_capture.h), starting at the function that threw; it is
// symbolised here, only when a report is built. Panic(value) throws any
// value as a crash so that its report shows the value itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "cloudfunction/crash/stack_symbols.h"
#include "cloudfunction/crash/throw_capture.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/text/format.h"

namespace cloudfunction {

// The most frames in a crash report; also the most return addresses
// recorded per throw.
inline constexpr int defaultErrorFrameCount = 32;
static_assert(static_cast<std::size_t>(defaultErrorFrameCount) ==
              throwcapture::kMaxReturnAddresses);

using Frames = std::vector<std::shared_ptr<messages::InvokeResponse_Error_StackFrame>>;

struct panicInfo {
  std::string Message;
  Frames StackTrace;
};

// The message (getPanicMessage) and then the stack trace (getPanicStack) of
// the exception in flight. Call only from inside a catch block.
panicInfo getPanicInfo();

// Whether the exception in flight is the null crash: `throw nullptr`, or a
// null error (an Error, or a shared or raw pointer to an error class). It
// is reported like any crash, with the Message "<nil>". Call only from
// inside a catch block.
bool panicValueIsNull();

// The exception in flight written as "%v" would write it. Call only from
// inside a catch block.
//   - a value thrown by Panic: the "%v" text of that value;
//   - errors::Error, std::shared_ptr to any errors::ErrorValue class, and
//     errors::ErrorValue by reference or pointer: its Error() text ("<nil>"
//     when null); std::exception (by reference or pointer): what();
//   - std::string, std::string_view, C strings: the text; a null C string
//     "<nil>"; integers in decimal (char types included, as numbers);
//     floating point and bool as "%v" writes them; nullptr "<nil>";
//   - any other pointer: its address, "0x..." ("<nil>" when null);
//   - anything else: its bare type name (the type-name rule) in braces, such
//     as "{DefineEvent}", or "{...}" for a type without a name. Its fields
//     cannot be reached from a catch-all; throw it with Panic to show them.
std::string getPanicMessage();

// The stack trace of the exception in flight, innermost first, at most
// defaultErrorFrameCount frames: the chain recorded at its throw, starting
// at the function that threw. When none was recorded (an exception made
// without a throw, or thrown where the hook does not reach), the chain of
// the catch itself is used, starting at the caller of getPanicInfo or
// getPanicStack. Call only from inside a catch block.
Frames getPanicStack();

// The stack trace for a captured chain: empty when nothing was captured,
// otherwise convertStack of it.
Frames panicStackOf(std::span<const std::uintptr_t> returnAddresses);

// One trimmed frame for each frame that the walker gives for the return
// addresses (each looked up one byte before the return address, inside the
// call), innermost first, inlined calls each a frame of their own, at most
// `maxFrames`. When the walker gives no frame at all, one empty frame.
Frames convertStack(std::span<const std::uintptr_t> returnAddresses,
                    std::size_t maxFrames = defaultErrorFrameCount);

// Trims a walker frame for a report: Path keeps as many trailing segments of
// the file path as the function's package path has segments, plus one (all
// of it when it has fewer); Label is the function's name inside its package.
std::shared_ptr<messages::InvokeResponse_Error_StackFrame> formatFrame(const CallFrame& frame);

// The Path and Label that formatFrame gives for a walker frame's function
// and file, as parts of them; allocates nothing (the fatal-signal report
// trims its frames with it).
struct TrimmedFrame {
  std::string_view Path;
  std::string_view Label;
};
TrimmedFrame trimFrame(std::string_view function, std::string_view file);

// Throws `value` as a crash: a copy of it, of its own (static) type, so the
// report's Type names that type and handlers can still catch it as such;
// the report's Message is the value's "%v" text (a record as "{a b}"),
// formatted here. nullptr throws the null crash. A std::exception is
// thrown unchanged and reported by what(). The trace starts at the function
// that called Panic: Panic keeps a frame of its own, which is left out.
template <class T>
[[noreturn, gnu::noinline]] void Panic(T&& value) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    throwcapture::CarryMessage carry(typeid(std::nullptr_t), std::nullopt, 1);
    throw nullptr;
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    throwcapture::CarryMessage carry(typeid(U), std::nullopt, 1);
    throw U(std::forward<T>(value));
  } else {
    throwcapture::CarryMessage carry(typeid(U), text::FormatValue(value), 1);
    throw U(std::forward<T>(value));
  }
}

}  // namespace cloudfunction
