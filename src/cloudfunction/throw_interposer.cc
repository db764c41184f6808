// The run-time entry of the throw hook: the executable's own __cxa_throw,
// which takes the throws of shared libraries (see throw_hook.h). This file
// throws nothing itself.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "cloudfunction/throw_hook.h"

namespace cloudfunction::throwcapture::hook {
const char runTimeEntry = 0;
}  // namespace cloudfunction::throwcapture::hook

namespace {

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

std::atomic<CxaThrow> nextThrow{nullptr};

CxaThrow lookUpNextThrow();

// Looked up before main, so that a throw under memory pressure does not have
// to. (In a static executable there is none to find, nor any need.)
[[gnu::constructor]] void lookUpEarly() { (void)lookUpNextThrow(); }

CxaThrow findNextThrow() {
  if (CxaThrow next = lookUpNextThrow()) return next;
  static constexpr char kMessage[] = "cloudfunction: no __cxa_throw to pass a throw on to\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  std::abort();
}

}  // namespace

extern "C" [[noreturn, gnu::weak, gnu::visibility("default"), gnu::noinline]] void __cxa_throw(
    void* object, std::type_info* type, void (*destroy)(void*)) {
  namespace hook = cloudfunction::throwcapture::hook;
  // Leave out this entry's frame: the chain starts in the thrower.
  if (!std::exchange(hook::passingOn, false)) destroy = hook::recordThrow(object, type, destroy, 1);
  findNextThrow()(object, type, destroy);
  std::abort();  // not reached: the next definition throws
}

namespace {

CxaThrow lookUpNextThrow() {
  CxaThrow next = nextThrow.load(std::memory_order_acquire);
  if (next != nullptr) return next;
  next = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == &__cxa_throw) return nullptr;
  if (next != nullptr) nextThrow.store(next, std::memory_order_release);
  return next;
}

}  // namespace
