// The throw hook: records the call chain of every throw beside the thrown
// object.
//
// The linker routes each reference to __cxa_throw to __wrap___cxa_throw
// (-Wl,--wrap=__cxa_throw, set on cf_panic for everything that links it).
// The hook walks the chain, files a record under the thrown object's
// address and hands the exception on with its own destructor in place of the
// object's: when the last reference to the exception goes (on whichever
// thread), that destructor removes the record and then runs the object's
// destructor. So a record lives exactly as long as its exception, an address
// is never reused while its record is filed, and lookups from any thread
// find the record of that very exception. The table is split into shards,
// each with its own lock, so throws on many threads at once rarely meet.
#include "cloudfunction/throw_capture.h"

#include <pthread.h>
#include <unwind.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "cloudfunction/errors/type_name.h"

#if defined(__SANITIZE_ADDRESS__)
#define CF_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CF_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#endif
#endif
#ifndef CF_NO_SANITIZE_ADDRESS
#define CF_NO_SANITIZE_ADDRESS
#endif

namespace cloudfunction::throwcapture {
namespace {

using Destructor = void (*)(void*);

struct ThrowRecord {
  const void* object = nullptr;
  Destructor destroy = nullptr;
  ReturnAddresses chain;
  std::string* message = nullptr;  // owned
  ThrowRecord* next = nullptr;

  ~ThrowRecord() { delete message; }
};

struct Shard {
  std::mutex lock;
  ThrowRecord* head = nullptr;
};

constexpr std::size_t kShardBits = 6;
constinit Shard shards[std::size_t{1} << kShardBits];

Shard& shardOf(const void* object) {
  auto key = reinterpret_cast<std::uintptr_t>(object);
  key ^= key >> 17;
  key *= 0x9E3779B97F4A7C15ull;
  return shards[key >> (64 - kShardBits)];
}

void file(ThrowRecord* record) {
  Shard& shard = shardOf(record->object);
  std::lock_guard<std::mutex> hold(shard.lock);
  record->next = shard.head;
  shard.head = record;
}

ThrowRecord* unfile(const void* object) {
  Shard& shard = shardOf(object);
  std::lock_guard<std::mutex> hold(shard.lock);
  for (ThrowRecord** link = &shard.head; *link != nullptr; link = &(*link)->next) {
    if ((*link)->object == object) {
      ThrowRecord* found = *link;
      *link = found->next;
      return found;
    }
  }
  return nullptr;
}

// Runs in place of a recorded exception's destructor.
void destroyRecorded(void* object) {
  ThrowRecord* record = unfile(object);
  Destructor destroy = record != nullptr ? record->destroy : nullptr;
  delete record;
  if (destroy != nullptr) destroy(object);
}

std::atomic<CaptureMode> mode{CaptureMode::FramePointers};

// Per thread: frames to leave out of the next recorded chain (set by the
// rerouted standard-library helpers below), the "%v" text that Panic
// attaches to its throw, and the bounds of the thread's stack. All are
// trivially destructible, so a throw during thread exit still finds them.
thread_local unsigned extraSkip = 0;
thread_local const std::type_info* carriedType = nullptr;
thread_local std::string* carriedText = nullptr;
thread_local unsigned carriedSkip = 0;

struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool looked = false;
};
thread_local StackBounds stackBounds;

bool threadStack(std::uintptr_t& low, std::uintptr_t& high) {
  if (!stackBounds.looked) {
    stackBounds.looked = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* base = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &base, &size) == 0) {
        stackBounds.low = reinterpret_cast<std::uintptr_t>(base);
        stackBounds.high = stackBounds.low + size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  low = stackBounds.low;
  high = stackBounds.high;
  return high > low;
}

struct UnwindWalk {
  std::uintptr_t* out;
  std::size_t max;
  std::size_t skip;
  std::size_t count;
};

_Unwind_Reason_Code unwindStep(_Unwind_Context* context, void* argument) {
  auto& walk = *static_cast<UnwindWalk*>(argument);
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk.skip > 0) {
    --walk.skip;
    return _URC_NO_REASON;
  }
  walk.out[walk.count++] = ip;
  return walk.count == walk.max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Both walks give return addresses, innermost first, the first one lying in
// the walk's caller, after `skip` more are left out.

// Reads the unwind tables: exact through code built without frame pointers,
// but it interprets the tables of every frame it passes.
[[gnu::noinline]] std::size_t walkUnwinder(std::uintptr_t* out, std::size_t max, std::size_t skip) {
  if (max == 0) return 0;
  UnwindWalk walk{out, max, skip + 1, 0};  // the first frame reported is this one
  _Unwind_Backtrace(&unwindStep, &walk);
  return walk.count;
}

// Follows the chain of saved frame pointers, which the project's code keeps
// (-fno-omit-frame-pointer). Each link must lie inside this thread's stack,
// be aligned and lead outwards, so a frame without a frame pointer (in a
// library built without them) ends the walk instead of misleading it.
[[gnu::noinline]] CF_NO_SANITIZE_ADDRESS std::size_t walkFramePointers(std::uintptr_t* out,
                                                                       std::size_t max,
                                                                       std::size_t skip) {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  if (!threadStack(low, high)) return walkUnwinder(out, max, skip + 1);
  auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::size_t count = 0;
  while (count < max && frame >= low && frame <= high - 2 * sizeof(std::uintptr_t) &&
         frame % alignof(std::uintptr_t) == 0) {
    const auto* link = reinterpret_cast<const std::uintptr_t*>(frame);
    const std::uintptr_t outer = link[0];
    const std::uintptr_t returnAddress = link[1];
    if (returnAddress == 0) break;
    if (skip > 0) {
      --skip;
    } else {
      out[count++] = returnAddress;
    }
    if (outer <= frame) break;
    frame = outer;
  }
  return count;
}

[[gnu::noinline]] std::size_t walk(CaptureMode how, std::uintptr_t* out, std::size_t max,
                                   std::size_t skip) {
  // Called through a frame of its own: leave it out as well.
  if (how == CaptureMode::Unwinder) return walkUnwinder(out, max, skip + 1);
  return walkFramePointers(out, max, skip + 1);
}

// Takes the text (possibly none) and the frames to leave out that Panic
// attached, when this throw is the one they were attached for; a throw of
// another type drops them (Panic's own throw did not happen).
std::string* takeCarried(const std::type_info* type, unsigned& skip) {
  if (carriedType == nullptr) return nullptr;
  std::string* text = std::exchange(carriedText, nullptr);
  const unsigned frames = std::exchange(carriedSkip, 0u);
  const bool match = *carriedType == *type;
  carriedType = nullptr;
  if (match) {
    skip += frames;
    return text;
  }
  delete text;
  return nullptr;
}

}  // namespace

void setCaptureMode(CaptureMode how) { mode.store(how, std::memory_order_relaxed); }
CaptureMode captureMode() { return mode.load(std::memory_order_relaxed); }

bool lookupThrow(const void* thrownObject, ThrowFacts& out) {
  if (thrownObject == nullptr) return false;
  Shard& shard = shardOf(thrownObject);
  std::lock_guard<std::mutex> hold(shard.lock);
  for (const ThrowRecord* record = shard.head; record != nullptr; record = record->next) {
    if (record->object == thrownObject) {
      out.chain = record->chain;
      if (record->message != nullptr) out.message = *record->message;
      return true;
    }
  }
  return false;
}

const void* currentExceptionObject() { return errors::currentExceptionObject(); }

[[gnu::noinline]] std::size_t captureCallers(std::uintptr_t* out, std::size_t max,
                                             std::size_t skip) {
  CaptureMode how = captureMode();
  if (how == CaptureMode::Off) how = CaptureMode::FramePointers;
  return walk(how, out, max, skip + 1);
}

CarryMessage::CarryMessage(const std::type_info& type, std::optional<std::string> text,
                           unsigned skipFrames) {
  delete std::exchange(carriedText, text ? new std::string(std::move(*text)) : nullptr);
  carriedType = &type;
  carriedSkip = skipFrames;
}

CarryMessage::~CarryMessage() {
  delete std::exchange(carriedText, nullptr);
  carriedType = nullptr;
  carriedSkip = 0;
}

// The hooks: functions with C language linkage keep their plain link names
// inside a namespace, which is what the linker's --wrap options route to.

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  unsigned skip = std::exchange(extraSkip, 0u);
  std::string* carried = takeCarried(type, skip);
  const CaptureMode how = captureMode();
  if (how != CaptureMode::Off) {
    if (auto* record = new (std::nothrow) ThrowRecord) {
      record->object = object;
      record->destroy = destroy;
      record->message = carried;
      carried = nullptr;
      // Leave out this hook's own frame: the chain starts in the thrower.
      record->chain.count = walk(how, record->chain.at.data(), kMaxReturnAddresses, 1 + skip);
      file(record);
      destroy = &destroyRecorded;
    }
  }
  delete carried;
  __real___cxa_throw(object, type, destroy);
}

}  // extern "C"

// The standard library's throw helpers, called from inline library code in
// the project (an empty std::function, vector::at, std::stoi, ...). Inside
// the shared libstdc++ their throws do not pass the hook, so each is
// rerouted: it lets the real helper throw, catches that exception and throws
// a copy from here, where the hook records it without this frame, starting
// at the helper's caller. The copy has the same type and message.
#define CF_REROUTE(symbol, Exception, parameters, arguments) \
  extern "C" [[noreturn]] void __real_##symbol parameters;   \
  extern "C" [[noreturn]] void __wrap_##symbol parameters {  \
    try {                                                    \
      __real_##symbol arguments;                             \
    } catch (const Exception& e) {                           \
      extraSkip = 1;                                         \
      throw e;                                               \
    }                                                        \
  }

CF_REROUTE(_ZSt21__throw_bad_exceptionv, std::bad_exception, (), ())
CF_REROUTE(_ZSt17__throw_bad_allocv, std::bad_alloc, (), ())
CF_REROUTE(_ZSt28__throw_bad_array_new_lengthv, std::bad_array_new_length, (), ())
CF_REROUTE(_ZSt16__throw_bad_castv, std::bad_cast, (), ())
CF_REROUTE(_ZSt18__throw_bad_typeidv, std::bad_typeid, (), ())
CF_REROUTE(_ZSt25__throw_bad_function_callv, std::bad_function_call, (), ())
CF_REROUTE(_ZSt19__throw_logic_errorPKc, std::logic_error, (const char* what), (what))
CF_REROUTE(_ZSt20__throw_domain_errorPKc, std::domain_error, (const char* what), (what))
CF_REROUTE(_ZSt24__throw_invalid_argumentPKc, std::invalid_argument, (const char* what), (what))
CF_REROUTE(_ZSt20__throw_length_errorPKc, std::length_error, (const char* what), (what))
CF_REROUTE(_ZSt20__throw_out_of_rangePKc, std::out_of_range, (const char* what), (what))
CF_REROUTE(_ZSt21__throw_runtime_errorPKc, std::runtime_error, (const char* what), (what))
CF_REROUTE(_ZSt19__throw_range_errorPKc, std::range_error, (const char* what), (what))
CF_REROUTE(_ZSt22__throw_overflow_errorPKc, std::overflow_error, (const char* what), (what))
CF_REROUTE(_ZSt23__throw_underflow_errorPKc, std::underflow_error, (const char* what), (what))
CF_REROUTE(_ZSt20__throw_system_errori, std::system_error, (int code), (code))
CF_REROUTE(_ZSt20__throw_future_errori, std::future_error, (int code), (code))
CF_REROUTE(__cxa_bad_cast, std::bad_cast, (), ())
CF_REROUTE(__cxa_bad_typeid, std::bad_typeid, (), ())
CF_REROUTE(__cxa_throw_bad_array_new_length, std::bad_array_new_length, (), ())

// The formatting helper behind at() and friends takes a printf format with
// %s and %zu only; the text is formatted here and thrown as the plain helper
// throws it.
extern "C" [[noreturn]] void __wrap__ZSt24__throw_out_of_range_fmtPKcz(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  try {
    __real__ZSt20__throw_out_of_rangePKc(text);
  } catch (const std::out_of_range& e) {
    extraSkip = 1;
    throw e;
  }
}

}  // namespace cloudfunction::throwcapture
