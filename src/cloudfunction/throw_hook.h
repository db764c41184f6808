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
// A throw from the linked objects of a dynamic executable passes both
// entries (--wrap sends __real___cxa_throw to the executable's definition);
// passingOn tells the second one it is already recorded.
#pragma once

#include <typeinfo>

namespace cloudfunction::throwcapture::hook {

using Destructor = void (*)(void*);

// Records the chain of the throw of `object` (leaving out this function's
// caller and `skip` more frames) and returns the destructor to throw it
// with.
Destructor recordThrow(void* object, std::type_info* type, Destructor destroy, unsigned skip);

// Set by __wrap___cxa_throw right before it passes the throw on.
extern thread_local bool passingOn;

// Defined beside the run-time entry and referred to by the link-time one, so
// that linking the one links the other. (Left to the archive's own rules the
// run-time entry would be passed over whenever a shared library seen
// earlier already defines __cxa_throw, as a sanitizer's runtime does.)
extern const char runTimeEntry;

}  // namespace cloudfunction::throwcapture::hook
