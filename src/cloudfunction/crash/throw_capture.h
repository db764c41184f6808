// The call chain of a thrown exception, recorded where it is thrown.
//
// C++ unwinds the stack before a catch block runs, so the frames of a crash
// are gone by the time Function::Invoke sees it. Every executable that links
// cf_crash therefore has its throws routed through a hook that records the
// raw return addresses of the throwing call chain, innermost first, and
// keeps them beside the thrown object for as long as that object lives: the
// linker wraps __cxa_throw for the linked objects, and the executable's own
// __cxa_throw takes the throws of shared libraries (throw_hook.h). Nothing is symbolised at throw
// time. The crash report (panic.h) looks the chain up for the exception in flight, so a rethrow
// (`throw;`, std::rethrow_exception, an exception_ptr carried to another thread) keeps the chain of
// the original throw, and exceptions thrown and caught while another one unwinds do not disturb it.
//
// The standard library's own throw helpers (std::__throw_out_of_range and
// the like, and what an empty std::function raises) are wrapped as well, so
// that when the project's code calls them their exceptions are recorded at
// that caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>

namespace cloudfunction::throwcapture {

// The most return addresses recorded per throw.
inline constexpr std::size_t kMaxReturnAddresses = 32;

struct ReturnAddresses {
  std::array<std::uintptr_t, kMaxReturnAddresses> at{};
  std::size_t count = 0;

  std::span<const std::uintptr_t> view() const { return {at.data(), count}; }
};

// What was recorded for one thrown object.
struct ThrowFacts {
  ReturnAddresses chain;
  // The "%v" text of the value, when it was thrown by cloudfunction::Panic.
  std::optional<std::string> message;
};

// How the hook walks the chain. The frame-pointer walk is the default (the
// project builds with frame pointers; see bench/throw_bench.cc for the
// costs); it falls back to the unwinder for a throw whose chain frame
// pointers may misread: thrown by code without them (the standard
// library's), or passing through a shared library. The unwinder walk reads
// the unwind tables for every throw. Off records nothing and exists to
// measure the cost of the hook.
enum class CaptureMode { Off, FramePointers, Unwinder };

void setCaptureMode(CaptureMode mode);
CaptureMode captureMode();

// The facts recorded for a live thrown object; false when none were (it was
// thrown with capture off, or made by std::make_exception_ptr without a
// throw).
bool lookupThrow(const void* thrownObject, ThrowFacts& out);

// The thrown object of the exception in flight: the address that the hook
// keyed its record by. Call only inside a catch block; null outside one.
const void* currentExceptionObject();

// Captures the return addresses of the current call chain with the current
// mode's walk (frame pointers when capture is off), innermost first: with
// `skip` 0 the first one lies in the function that calls captureCallers;
// each unit of `skip` leaves out one more frame.
std::size_t captureCallers(std::uintptr_t* out, std::size_t max, std::size_t skip);

// Attaches a "%v" text (when given) to the next exception of exactly `type`
// that this thread throws, and leaves `skipFrames` more frames out of its
// chain; both are dropped when the object goes out of scope without such a
// throw having taken them. Used by cloudfunction::Panic, whose own frame is
// left out.
class CarryMessage {
 public:
  CarryMessage(const std::type_info& type, std::optional<std::string> text,
               unsigned skipFrames = 0);
  ~CarryMessage();
  CarryMessage(const CarryMessage&) = delete;
  CarryMessage& operator=(const CarryMessage&) = delete;
};

}  // namespace cloudfunction::throwcapture
