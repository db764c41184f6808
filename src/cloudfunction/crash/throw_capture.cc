// The throw hook: records the call chain of every throw beside the thrown
// object.
//
// Two entries lead to it. The linker routes each reference to __cxa_throw
// in the linked objects to __wrap___cxa_throw (-Wl,--wrap=__cxa_throw, set
// on cf_crash for everything that links it): in a static executable that is
// every throw, the standard library's included. In a dynamic one the shared
// standard library throws through its own calls to __cxa_throw, which the
// executable's __cxa_throw (throw_interposer.cc) takes at run time; see
// throw_hook.h.
// The hook walks the chain, files a record under the thrown object's
// address and hands the exception on with its own destructor in place of the
// object's: when the last reference to the exception goes (on whichever
// thread), that destructor removes the record and then runs the object's
// destructor. So a record lives exactly as long as its exception, an address
// is never reused while its record is filed, and lookups from any thread
// find the record of that very exception. The table is split into shards,
// each with its own lock, so throws on many threads at once rarely meet.
#include "cloudfunction/crash/throw_capture.h"

#include <link.h>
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

#include "cloudfunction/crash/throw_hook.h"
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
// Set while a rerouted helper lets the real one throw: that throw is caught
// and thrown again at once, so it is not recorded.
thread_local bool rerouting = false;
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

// ---- When frame pointers cannot be trusted -------------------------------------
//
// The frame-pointer walk is exact through code that keeps frame pointers
// (the project's and the function's, built with -fno-omit-frame-pointer) and
// silently skips frames of code that does not: a function without one
// leaves its caller's frame pointer in place, so the walk goes from its
// callee straight to its caller's caller. The standard library and the C
// library keep none. A capture therefore falls back to the unwinder when the
// chain it walked starts in such code (the thrower is operator new, a
// std::locale constructor, ...) or passes through a shared library on its
// way between frames of the executable (a callback).

// The executable's code, and whether the C++ runtime is linked into it
// (a static build), found once.
struct ExecutableCode {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool holdsRuntime = false;
};

int findExecutableCode(dl_phdr_info* info, std::size_t, void* data) {
  auto& code = *static_cast<ExecutableCode*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t end = start + segment.p_memsz;
    if (code.start == 0 || start < code.start) code.start = start;
    if (end > code.end) code.end = end;
  }
  return 1;  // the first module is the executable
}

const ExecutableCode& executableCode() {
  static const ExecutableCode code = [] {
    ExecutableCode found;
    dl_iterate_phdr(&findExecutableCode, &found);
    // A function of the C++ runtime that every program links.
    const auto probe = reinterpret_cast<std::uintptr_t>(&std::get_new_handler);
    found.holdsRuntime = probe >= found.start && probe < found.end;
    return found;
  }();
  return code;
}

bool inExecutable(std::uintptr_t address) {
  const ExecutableCode& code = executableCode();
  return address >= code.start && address < code.end;
}

// Reads call frame information (.eh_frame).
class CfiReader {
 public:
  CfiReader(const std::uint8_t* at, const std::uint8_t* end) : at_(at), end_(end) {}

  bool ok() const { return ok_; }
  bool done() const { return !ok_ || at_ >= end_; }
  const std::uint8_t* at() const { return at_; }

  std::uint8_t byte() {
    if (at_ >= end_) return fail();
    return *at_++;
  }
  void skip(std::uint64_t bytes) {
    if (bytes > static_cast<std::uint64_t>(end_ - at_)) {
      fail();
      return;
    }
    at_ += bytes;
  }
  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; ok_; shift += 7) {
      const std::uint8_t b = byte();
      if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return value;
  }
  void sleb() { (void)uleb(); }  // only skipped
  // Skips a pointer in the DW_EH_PE encoding `encoding`.
  void skipEncoded(std::uint8_t encoding) {
    if (encoding == 0xff) return;  // omitted
    switch (encoding & 0x0f) {
      case 0x00: skip(sizeof(void*)); break;
      case 0x01:
      case 0x09: uleb(); break;
      case 0x02:
      case 0x0a: skip(2); break;
      case 0x03:
      case 0x0b: skip(4); break;
      case 0x04:
      case 0x0c: skip(8); break;
      default: fail();
    }
  }

 private:
  std::uint8_t fail() {
    ok_ = false;
    at_ = end_;
    return 0;
  }
  const std::uint8_t* at_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

#if defined(__x86_64__)
constexpr std::uint64_t kFramePointerRegister = 6;  // rbp
#elif defined(__aarch64__)
constexpr std::uint64_t kFramePointerRegister = 29;  // x29
#endif

// Whether call frame instructions make the frame pointer register the base
// of the frame somewhere (DW_CFA_def_cfa, _sf or _register with it).
bool definesFrameByFramePointer(CfiReader& r, std::uint8_t pointerEncoding) {
  while (!r.done()) {
    const std::uint8_t op = r.byte();
    switch (op & 0xc0) {
      case 0x40: continue;            // advance_loc
      case 0x80: r.uleb(); continue;  // offset
      case 0xc0: continue;            // restore
      default: break;
    }
    switch (op) {
      case 0x00:
      case 0x0a:
      case 0x0b: break;                                  // nop, remember_state, restore_state
      case 0x01: r.skipEncoded(pointerEncoding); break;  // set_loc
      case 0x02: r.skip(1); break;
      case 0x03: r.skip(2); break;
      case 0x04: r.skip(4); break;
      case 0x06:
      case 0x07:
      case 0x08:
      case 0x0e:
      case 0x2e: r.uleb(); break;
      case 0x05:
      case 0x09:
      case 0x14:
      case 0x2f:
        r.uleb();
        r.uleb();
        break;
      case 0x11:
      case 0x15:
        r.uleb();
        r.sleb();
        break;
      case 0x13: r.sleb(); break;
      case 0x0f: r.skip(r.uleb()); break;  // def_cfa_expression
      case 0x10:
      case 0x16:
        r.uleb();
        r.skip(r.uleb());
        break;
      case 0x0c:    // def_cfa
      case 0x12:    // def_cfa_sf
      case 0x0d: {  // def_cfa_register
        if (r.uleb() == kFramePointerRegister) return true;
        if (op == 0x0c) r.uleb();
        if (op == 0x12) r.sleb();
        break;
      }
      default: return false;  // not understood: do not trust the frame
    }
  }
  return false;
}

struct EhBases {
  void* text;
  void* data;
  void* function;
};

extern "C" const void* _Unwind_Find_FDE(void* pc, EhBases* bases);

std::uint32_t read32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Whether the function holding `pc` keeps a frame pointer, as its call frame
// information shows; false when it has none or it cannot be read.
bool keepsFramePointer(std::uintptr_t pc) {
#ifdef __x86_64__
  EhBases bases{};
  const auto* fde =
      static_cast<const std::uint8_t*>(_Unwind_Find_FDE(reinterpret_cast<void*>(pc), &bases));
  if (fde == nullptr) return false;
  const std::uint32_t fdeLength = read32(fde);
  if (fdeLength < 8 || fdeLength == 0xffffffff) return false;
  const std::uint8_t* cie = fde + 4 - read32(fde + 4);
  const std::uint32_t cieLength = read32(cie);
  if (cieLength < 8 || cieLength == 0xffffffff) return false;

  CfiReader c(cie + 8, cie + 4 + cieLength);
  const std::uint8_t version = c.byte();
  const auto* augmentation = reinterpret_cast<const char*>(c.at());
  const std::size_t augmentationLength =
      ::strnlen(augmentation, static_cast<std::size_t>(cie + 4 + cieLength - c.at()));
  c.skip(augmentationLength + 1);
  const std::string_view letters(augmentation, augmentationLength);
  if (letters.find("eh") != std::string_view::npos) c.skip(sizeof(void*));
  c.uleb();  // code alignment
  c.sleb();  // data alignment
  if (version == 1) {
    c.byte();
  } else {
    c.uleb();  // return address register
  }
  std::uint8_t pointerEncoding = 0;
  const bool hasData = letters.starts_with('z');
  if (hasData) {
    const std::uint64_t size = c.uleb();
    const std::uint8_t* after = c.at() + size;
    for (char letter : letters.substr(1)) {
      if (letter == 'R') {
        pointerEncoding = c.byte();
      } else if (letter == 'P') {
        c.skipEncoded(c.byte());
      } else if (letter == 'L') {
        c.byte();
      } else if (letter != 'S' && letter != 'B') {
        break;
      }
    }
    c = CfiReader(after, cie + 4 + cieLength);
  }
  if (!c.ok()) return false;
  if (definesFrameByFramePointer(c, pointerEncoding)) return true;

  CfiReader f(fde + 8, fde + 4 + fdeLength);
  f.skipEncoded(pointerEncoding);                                    // initial location
  f.skipEncoded(static_cast<std::uint8_t>(pointerEncoding & 0x0f));  // range
  if (hasData) f.skip(f.uleb());
  return f.ok() && definesFrameByFramePointer(f, pointerEncoding);
#else
  (void)pc;
  return true;  // not checked on this architecture
#endif
}

// Whether a chain walked along frame pointers may have skipped frames.
bool mayHaveSkippedFrames(std::span<const std::uintptr_t> chain) {
  if (chain.empty()) return true;
  // The thrower: in a shared library, or in code of the executable that
  // keeps no frame pointer (only a static build links such code that
  // throws: the C++ runtime's).
  if (!inExecutable(chain[0])) return true;
  if (executableCode().holdsRuntime && !keepsFramePointer(chain[0] - 1)) return true;
  // Out of the executable and back into it. Shared-library frames at the
  // end are where the thread started (the C library's, the C++ runtime's).
  bool left = false;
  for (std::uintptr_t address : chain.subspan(1)) {
    const bool inside = inExecutable(address);
    if (inside && left) return true;
    left = left || !inside;
  }
  // Ended early: short of the thread's start, which a dynamic executable
  // leaves to a shared library. (In a static one the start is inside too.)
  return !executableCode().holdsRuntime && chain.size() < kMaxReturnAddresses && !left;
}

// The capture of one throw: along frame pointers, or with the unwinder when
// those may have skipped frames or the mode asks for it.
[[gnu::noinline]] std::size_t captureThrow(CaptureMode how, ReturnAddresses& chain,
                                           std::size_t skip) {
  chain.count = walk(how, chain.at.data(), kMaxReturnAddresses, skip + 1);
  if (how == CaptureMode::FramePointers && mayHaveSkippedFrames(chain.view()))
    chain.count = walk(CaptureMode::Unwinder, chain.at.data(), kMaxReturnAddresses, skip + 1);
  return chain.count;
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

namespace hook {

[[gnu::noinline]] Destructor recordThrow(void* object, std::type_info* type, Destructor destroy,
                                         unsigned skip) {
  skip += std::exchange(extraSkip, 0u);
  std::string* carried = takeCarried(type, skip);
  const CaptureMode how = captureMode();
  if (how != CaptureMode::Off && !std::exchange(rerouting, false)) {
    if (auto* record = new (std::nothrow) ThrowRecord) {
      record->object = object;
      record->destroy = destroy;
      record->message = carried;
      carried = nullptr;
      // Leave out this function's own frame as well.
      captureThrow(how, record->chain, skip + 1);
      file(record);
      destroy = &destroyRecorded;
    }
  }
  delete carried;
  return destroy;
}

}  // namespace hook

// The link-time entry: functions with C language linkage keep their plain
// link names inside a namespace, which is what the linker's --wrap options
// route to.

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn, gnu::noinline]] void __wrap___cxa_throw(void* object, std::type_info* type,
                                                    void (*destroy)(void*)) {
  // Leave out this hook's own frame: the chain starts in the thrower.
  destroy = hook::recordThrow(object, type, destroy, 1);
  // In a dynamic executable __real___cxa_throw is the run-time entry, which
  // would record the throw again: pass it to the next one directly.
  if (hook::CxaThrow next = hook::nextThrow()) next(object, type, destroy);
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
      rerouting = true;                                      \
      __real_##symbol arguments;                             \
    } catch (const Exception& e) {                           \
      rerouting = false;                                     \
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
    rerouting = true;
    __real__ZSt20__throw_out_of_rangePKc(text);
  } catch (const std::out_of_range& e) {
    rerouting = false;
    extraSkip = 1;
    throw e;
  }
}

}  // namespace cloudfunction::throwcapture
