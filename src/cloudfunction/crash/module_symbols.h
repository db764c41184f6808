// The debug information and symbols of the code loaded in this process, for
// the stack walker (stack_symbols.cc), which calls these under its lock.
//
// The modules are the executable and the shared libraries that
// dl_iterate_phdr lists. Each is mapped on the first report that has a frame
// in it and kept for later ones; its debug information is read from the
// file itself or from a separate debug file: the one its build id names
// (/usr/lib/debug/.build-id/XX/REST.debug), else the one its .gnu_debuglink
// names (beside it, in a .debug folder beside it, or under /usr/lib/debug
// followed by its folder), if that file is the same build (equal build ids,
// or the link's CRC when either has none). The executable is found by the
// path it was started by (remembered before main, so no /proc is needed),
// else by /proc/self/exe.
//
// Nothing here uses the heap: the fatal-signal report calls it in a copy of
// the faulting process.
#pragma once

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloudfunction/crash/dwarf_lookup.h"
#include "cloudfunction/crash/elf_image.h"

namespace cloudfunction {

// The addresses that a loaded module's segments span, [low, high): from
// the entry that dl_iterate_phdr gives. `high` <= `low` when it has none.
void LoadedExtent(const dl_phdr_info& module, std::uintptr_t& low, std::uintptr_t& high);

// The debug sections of `image`; all empty, with `compressed` set, when
// any of them is compressed.
dwarf::Sections DebugSectionsOf(const ElfImage& image, bool& compressed);

// Calls `each` for the frames at the code address `pc` (an exact address:
// a return address less one), innermost first, as dwarf::FramesAt gives
// them; once with an empty frame when no debug information covers `pc`
// (or it cannot be read: memory, a missing or stripped debug file).
void ModuleFramesAt(std::uintptr_t pc, dwarf::FrameCallback each, void* context);

// The symbol of the module that holds `pc` whose extent holds it; empty
// when none does. From the module's own file, never its debug file.
std::string_view ModuleSymbolAt(std::uintptr_t pc);

// Whether the executable's debug information is in a form this reader does
// not read (compressed sections); the walker then gives the frames by
// another way (stack_symbols.cc).
bool ExecutableDebugInfoCompressed();

// The file to read the executable from: the path at start while it still
// names the file it named then; otherwise /proc's link; otherwise null.
const char* ExecutablePath();

// The most memory that one lookup, and the units it keeps indexed, may take
// (0: the usual bounds), for tests of a lookup that runs short of it.
void SetSymbolMemoryLimit(std::size_t bytes);

}  // namespace cloudfunction
