// Source frames for one code address from DWARF debug information (versions
// 2 to 5), reading only the compilation unit that holds the address: found
// through .debug_aranges (or, without it, the units' own ranges), its
// abbreviations, its entries and its line program. The sections are read
// where they lie (a mapping of the file), never copied.
//
// The frames are those that the stack walker has always given: the
// functions inlined at the address, innermost first, each with the file
// and line where it is (the innermost at the address itself, each outer one
// where it inlined the next), then the function that holds the code. A
// function is named by its linkage name, else by the name of the entry its
// abstract origin or the declaration it defines refers to, else by its own name.
//
// What a unit's lookups have read is kept for the next lookups (its header,
// abbreviations, the functions met so far, the line program's sequences),
// in memory of its own; the search of a unit goes on where the last one
// stopped, so a report reads each unit's entries at most once.
//
// Called by module_symbols.cc under the walker's lock; allocates only from
// the ScratchMemory given and its own mmap'd memory, never the heap, so it
// runs in the fatal-signal report too. Malformed debug information ends a
// lookup (no frame); it never reads outside the sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cloudfunction/crash/scratch_memory.h"

namespace cloudfunction::dwarf {

using Bytes = std::span<const std::uint8_t>;

// The debug sections of one file, uncompressed.
struct Sections {
  Bytes info, abbrev, line, str, lineStr, addr, strOffsets, ranges, rnglists, aranges;
};

// One frame: `function` empty when no function is known there (the file
// and line may still be).
struct SourceFrame {
  std::string_view function;
  std::string_view file;
  int line = 0;
};

using FrameCallback = void (*)(void* context, const SourceFrame& frame);

enum class LookupResult {
  kFound,       // frames given (at least one)
  kNotCovered,  // no unit holds the address: look elsewhere
  kFailed,      // a unit holds it but could not be read (memory, bad data)
};

// Gives the frames at the link-time address `address`, innermost first.
// The texts live until `memory` is reset (file paths) or the sections are
// unmapped (names).
LookupResult FramesAt(const Sections& sections, std::uint64_t address, ScratchMemory& memory,
                      FrameCallback each, void* context);

// The units read once are kept indexed for later lookups, in memory of
// their own (64 MiB at most, then emptied). For tests: sets another limit
// (0: the usual one) and forgets what is kept.
void SetIndexMemoryLimit(std::size_t bytes);

}  // namespace cloudfunction::dwarf
