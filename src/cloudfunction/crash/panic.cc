/*
 * Turns the exception being handled into a report: its text, and its call chain as trimmed frames.
 * Both parts first ask lookupThrow for what was recorded at the throw; without a recorded message
 * the exception is rethrown and caught by type, and without a recorded chain the callers of the
 * catch are captured. Raw addresses then pass through panicStackOf, convertStack and formatFrame.
 * The rethrows need an exception in flight, since a bare throw without one ends in std::terminate.
 */
#include "cloudfunction/crash/panic.h"

#include <cstddef>
#include <exception>
#include <string_view>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/type_name.h"

namespace cloudfunction {
namespace {

// The stack trace of the exception in flight, for getPanicStack and
// getPanicInfo, which both call it directly: when it has to capture the
// chain here, it leaves out itself and its caller.
[[gnu::noinline]] Frames panicStack() {
  throwcapture::ThrowFacts facts;
  if (throwcapture::lookupThrow(throwcapture::currentExceptionObject(), facts))
    return panicStackOf(facts.chain.view());
  throwcapture::ReturnAddresses here;
  here.count = throwcapture::captureCallers(here.at.data(), here.at.size(), 2);
  return panicStackOf(here.view());
}

template <class T>
std::string formatted(const T& value) {
  return text::FormatValue(value);
}

}  // namespace

// Kept out of line because panicStack counts this function's frame as one of the two it leaves
// out; inlined, a frame of the caller would be lost in its place.
[[gnu::noinline]] panicInfo getPanicInfo() {
  panicInfo info;
  info.Message = getPanicMessage();
  info.StackTrace = panicStack();
  return info;
}

[[gnu::noinline]] Frames getPanicStack() { return panicStack(); }

bool panicValueIsNull() {
  if (const errors::ThrownError thrown = errors::currentExceptionError(); thrown.isError)
    return thrown.value == nullptr;
  try {
    throw;
  } catch (std::nullptr_t) {
    // Only std::nullptr_t itself matches here; a null pointer of another type, such as a null
    // const char*, falls to the catch-all and gives false.
    return true;
  } catch (...) {
    return false;
  }
}

std::string getPanicMessage() {
  throwcapture::ThrowFacts facts;
  if (throwcapture::lookupThrow(throwcapture::currentExceptionObject(), facts) && facts.message)
    return std::move(*facts.message);
  // An Error, or a shared or raw pointer to any error class.
  if (const errors::ThrownError thrown = errors::currentExceptionError(); thrown.isError)
    return thrown.value != nullptr ? thrown.value->Error() : "<nil>";
  try {
    // The first handler that matches wins, so the typed pointers must stay above the void pointer,
    // which would take them too. Handlers do no numeric conversion: a thrown short is not caught
    // as int and needs its own.
    throw;
  } catch (const errors::ErrorValue& e) {
    return e.Error();
  } catch (const std::exception& e) {
    return formatted(e.what());  // a null description reads as a null C string does
  } catch (const std::exception* e) {
    // A thrown std::nullptr_t can match this pointer handler too, with e null; the text is the
    // same.
    return e != nullptr ? formatted(e->what()) : "<nil>";
  } catch (const std::string& s) {
    return s;
  } catch (std::string_view s) {
    return std::string(s);
  } catch (const char* s) {
    return formatted(s);
  } catch (bool v) {
    return formatted(v);
  } catch (char v) {
    return formatted(v);
  } catch (signed char v) {
    return formatted(v);
  } catch (unsigned char v) {
    return formatted(v);
  } catch (char8_t v) {
    return formatted(static_cast<unsigned>(v));
  } catch (char16_t v) {
    return formatted(static_cast<unsigned>(v));
  } catch (char32_t v) {
    return formatted(static_cast<unsigned long>(v));
  } catch (wchar_t v) {
    return formatted(static_cast<long>(v));
  } catch (short v) {
    return formatted(v);
  } catch (unsigned short v) {
    return formatted(v);
  } catch (int v) {
    return formatted(v);
  } catch (unsigned v) {
    return formatted(v);
  } catch (long v) {
    return formatted(v);
  } catch (unsigned long v) {
    return formatted(v);
  } catch (long long v) {
    return formatted(v);
  } catch (unsigned long long v) {
    return formatted(v);
  } catch (float v) {
    return formatted(v);
  } catch (double v) {
    return formatted(v);
  } catch (long double v) {
    return formatted(v);
  } catch (std::nullptr_t) {
    return "<nil>";
  } catch (const volatile void* p) {
    return formatted(const_cast<const void*>(p));
  } catch (...) {
    const std::string name = errors::currentExceptionTypeName();
    return name.empty() ? "{...}" : "{" + name + "}";
  }
}

Frames panicStackOf(std::span<const std::uintptr_t> returnAddresses) {
  // Without this, convertStack would answer an empty chain with one empty frame.
  if (returnAddresses.empty()) return {};
  return convertStack(returnAddresses);
}

Frames convertStack(std::span<const std::uintptr_t> returnAddresses, std::size_t maxFrames) {
  std::vector<CallFrame> walked;
  for (std::uintptr_t returnAddress : returnAddresses) {
    if (walked.size() >= maxFrames) break;
    // A zero entry is skipped, since 0 - 1 would wrap to the highest address.
    if (returnAddress != 0) appendFramesAt(returnAddress - 1, walked);
  }
  // One address can add several inlined frames after the check above: at 31 of 32, three more make
  // 34, cut here to 32.
  if (walked.size() > maxFrames) walked.resize(maxFrames);
  Frames frames;
  if (walked.empty()) {
    frames.push_back(formatFrame(CallFrame{}));
    return frames;
  }
  frames.reserve(walked.size());
  for (const CallFrame& frame : walked) frames.push_back(formatFrame(frame));
  return frames;
}

TrimmedFrame trimFrame(std::string_view label, std::string_view path) {
  // The package path ends at the first "."; a "/" after it belongs to the
  // name ("Queue.operator/").
  const std::size_t dot = label.find('.');
  // For "a/b.Queue.Push" the package is "a/b", whose one slash makes segments 3; three slashes
  // back from the end of "/src/a/b/queue.cc" leave "a/b/queue.cc", and the label becomes
  // "Queue.Push". A label without a dot has an empty package and keeps two segments.
  const std::string_view package = label.substr(0, dot == std::string_view::npos ? 0 : dot);

  std::ptrdiff_t segments = 2;
  for (char c : package)
    if (c == '/') ++segments;
  std::ptrdiff_t cut = static_cast<std::ptrdiff_t>(path.size());
  for (std::ptrdiff_t k = 0; k < segments; ++k) {
    const std::size_t slash = path.substr(0, static_cast<std::size_t>(cut)).rfind('/');
    if (slash == std::string_view::npos) {
      // The path has too few slashes: cut + 1 is then 0 and the whole of it is kept.
      cut = -1;
      break;
    }
    cut = static_cast<std::ptrdiff_t>(slash);
  }
  return {path.substr(static_cast<std::size_t>(cut + 1)),
          dot == std::string_view::npos ? label : label.substr(dot + 1)};
}

std::shared_ptr<messages::InvokeResponse_Error_StackFrame> formatFrame(const CallFrame& frame) {
  const TrimmedFrame trimmed = trimFrame(frame.Function, frame.File);
  auto out = std::make_shared<messages::InvokeResponse_Error_StackFrame>();
  out->Path = std::string(trimmed.Path);
  out->Line = static_cast<int32_t>(frame.Line);
  out->Label = std::string(trimmed.Label);
  return out;
}

}  // namespace cloudfunction
