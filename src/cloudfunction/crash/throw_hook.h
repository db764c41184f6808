// Between the throw hook's two entries (throw_capture.cc, throw_interposer.cc).
//
// In a static executable every throw, the standard library's too, reaches
// __wrap___cxa_throw through the linker's --wrap. In a dynamic one only the
// linked objects' throws do; the shared standard library calls __cxa_throw
// through its own procedure linkage table, so the executable defines and
// exports __cxa_throw as well. The dynamic loader binds the library's calls
// to it, and it records the throw and passes it on to the next definition
// (dlsym(RTLD_NEXT): the standard library's, or a sanitizer's in between).
// That definition is weak: in a static executable the standard library's
// own one takes its place, and nothing changes there.
//
// A throw from the linked objects goes from __wrap___cxa_throw straight to
// that next definition when there is one, so it does not pass the run-time
// entry too (each frame between the thrower and the standard library's
// __cxa_throw is one more for the unwinder to step through, twice per
// throw).
#pragma once

#include <typeinfo>

namespace cloudfunction::throwcapture::hook {

using Destructor = void (*)(void*);

// Records the chain of the throw of `object` (leaving out this function's
// caller and `skip` more frames) and returns the destructor to throw it
// with.
Destructor recordThrow(void* object, std::type_info* type, Destructor destroy, unsigned skip);

using CxaThrow = void (*)(void*, std::type_info*, Destructor);

// The __cxa_throw after the executable's own (null in a static executable,
// where the standard library's is the executable's). Defined beside the
// run-time entry: the link-time entry's call to it also makes the linker
// take the run-time entry from the archive, which it would otherwise pass
// over when a shared library it saw earlier (a sanitizer's runtime)
// already defines __cxa_throw.
CxaThrow nextThrow();

}  // namespace cloudfunction::throwcapture::hook
