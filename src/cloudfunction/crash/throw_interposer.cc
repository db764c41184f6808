// The run-time entry of the throw hook: the executable's own __cxa_throw,
// which takes the throws of shared libraries (see throw_hook.h). This file
// throws nothing itself.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

#include "cloudfunction/crash/throw_hook.h"

namespace cloudfunction::throwcapture::hook {
namespace {

std::atomic<CxaThrow> found{nullptr};
std::atomic<bool> looked{false};

// Looked up before main, so that a throw under memory pressure does not have
// to. (In a static executable there is none to find, nor any need.)
[[gnu::constructor]] void lookUpEarly() { (void)nextThrow(); }

}  // namespace
}  // namespace cloudfunction::throwcapture::hook

extern "C" [[noreturn, gnu::weak, gnu::visibility("default"), gnu::noinline]] void __cxa_throw(
    void* object, std::type_info* type, void (*destroy)(void*)) {
  namespace hook = cloudfunction::throwcapture::hook;
  // Leave out this entry's frame: the chain starts in the thrower.
  destroy = hook::recordThrow(object, type, destroy, 1);
  if (hook::CxaThrow next = hook::nextThrow()) next(object, type, destroy);
  static constexpr char kMessage[] = "cloudfunction: no __cxa_throw to pass a throw on to\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  std::abort();
}

// The executable's dynamic section, which the linker defines in a dynamic
// executable only: without it the executable is static, and a lookup (with
// its dlerror allocations, on the way to the first answer) would find
// nothing.
extern "C" [[gnu::weak]] const char _DYNAMIC[];

namespace cloudfunction::throwcapture::hook {

CxaThrow nextThrow() {
  if (looked.load(std::memory_order_acquire)) return found.load(std::memory_order_relaxed);
  auto next =
      _DYNAMIC == nullptr ? nullptr : reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == &__cxa_throw) next = nullptr;
  found.store(next, std::memory_order_relaxed);
  looked.store(true, std::memory_order_release);
  return next;
}

}  // namespace cloudfunction::throwcapture::hook
