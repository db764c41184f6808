// The debug-information reader of crash reports (module_symbols.h,
// dwarf_lookup.h) gives, for every code address, exactly the frames that
// libbacktrace gives: the same functions (inlined calls included), files
// and lines, in the same order. Checked on this test's own code as it runs,
// and on test functions read from their files: one described in DWARF 4,
// and a copy without the address-range index, which the reader then finds
// units without.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cloudfunction/crash/dwarf_lookup.h"
#include "cloudfunction/crash/elf_image.h"
#include "cloudfunction/crash/module_symbols.h"
#include "cloudfunction/crash/panic.h"
#include "cloudfunction/crash/scratch_memory.h"

#include CF_BACKTRACE_H

namespace {

namespace cf = cloudfunction;

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
  bool operator==(const Frame&) const = default;
};

std::string describe(const std::vector<Frame>& frames) {
  std::string out;
  for (const Frame& f : frames)
    out += "  " + (f.function.empty() ? "?" : f.function) + " (" + f.file + ":" +
           std::to_string(f.line) + ")\n";
  return out;
}

void noError(void*, const char*, int) {}

int collectLibbacktrace(void* data, std::uintptr_t, const char* file, int line,
                        const char* function) {
  static_cast<std::vector<Frame>*>(data)->push_back(
      {function ? function : "", file ? file : "", line});
  return 0;
}

void collectReader(void* data, const cf::dwarf::SourceFrame& frame) {
  static_cast<std::vector<Frame>*>(data)->push_back(
      {std::string(frame.function), std::string(frame.file), frame.line});
}

// Addresses inside each function symbol of `image`: its start, its last
// byte and points in between, at link-time addresses.
std::vector<std::uint64_t> codeAddresses(const cf::ElfImage& image) {
  std::vector<std::uint64_t> out;
  const cf::Bytes symbols = image.Section(".symtab");
  for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.size(); at += sizeof(Elf64_Sym)) {
    Elf64_Sym symbol;
    std::memcpy(&symbol, symbols.data() + at, sizeof symbol);
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 ||
        symbol.st_shndx == SHN_UNDEF)
      continue;
    const std::uint64_t step = symbol.st_size > 24 ? symbol.st_size / 12 : 1;
    for (std::uint64_t offset = 0; offset < symbol.st_size; offset += step)
      out.push_back(symbol.st_value + offset);
    out.push_back(symbol.st_value + symbol.st_size - 1);
  }
  return out;
}

// How many units' entries in .debug_aranges hold each address: code that
// the linker kept once for several units (an inline function of each) is
// described by all of them.
std::vector<int> claims(const cf::ElfImage& image, const std::vector<std::uint64_t>& addresses) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // low, end
  const cf::Bytes aranges = image.Section(".debug_aranges");
  std::size_t at = 0;
  while (at + 16 <= aranges.size()) {
    std::uint32_t length;
    std::memcpy(&length, aranges.data() + at, 4);
    const std::size_t end = at + 4 + length;
    // 32-bit format, 8-byte addresses: tuples from offset 16 of the set.
    for (std::size_t t = at + 16; t + 16 <= end && end <= aranges.size(); t += 16) {
      std::uint64_t low, size;
      std::memcpy(&low, aranges.data() + t, 8);
      std::memcpy(&size, aranges.data() + t + 8, 8);
      if (size > 0) ranges.emplace_back(low, low + size);
    }
    at = end;
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t longest = 0;
  for (const auto& [low, end] : ranges) longest = std::max(longest, end - low);
  std::vector<int> out;
  for (const std::uint64_t address : addresses) {
    int count = 0;
    auto it =
        std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(address, ~std::uint64_t{0}));
    while (it != ranges.begin()) {
      --it;
      if (address - it->first >= longest) break;
      if (address < it->second) ++count;
    }
    out.push_back(count);
  }
  return out;
}

// Compares the reader's frames with libbacktrace's at each address; stops
// after a few differences, listing them. Two cases are not compared, as
// libbacktrace gets them wrong:
//   - code that several units describe (`claims` above 1): libbacktrace
//     takes the description of the unit with the last line program, the
//     reader that of the first unit, whose copy the linker kept;
//   - code that libbacktrace finds in no unit at all (no function, file or
//     line): its search of the units' ranges stops at ranges of other
//     units that start later and end sooner.
// With `failuresAllowed`, a lookup that fails (no frame at all) is counted
// apart: short of memory, the reader may fail but never give other frames.
template <class Reader>
void expectSameFrames(backtrace_state* state, const std::vector<std::uint64_t>& addresses,
                      const std::vector<int>& claimed, std::uint64_t bias, Reader&& reader,
                      bool failuresAllowed = false) {
  ASSERT_NE(state, nullptr);
  ASSERT_GT(addresses.size(), 1000u);
  int differences = 0;
  std::size_t compared = 0;
  std::size_t shared = 0;
  std::size_t lost = 0;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::uint64_t address = addresses[i];
    if (!claimed.empty() && claimed[i] > 1) {
      ++shared;
      continue;
    }
    std::vector<Frame> expected;
    backtrace_pcinfo(state, address + bias, &collectLibbacktrace, &noError, &expected);
    std::vector<Frame> actual;
    reader(address, actual);
    if (expected.empty()) expected.emplace_back();  // the reader's "nothing known"
    if (expected.size() == 1 && expected[0] == Frame{} && !actual.empty() &&
        !actual.back().function.empty()) {
      ++lost;
      continue;
    }
    if (failuresAllowed && actual == std::vector<Frame>(1) && expected != actual) {
      ++failed;
      continue;
    }
    ++compared;
    if (actual == expected) continue;
    ADD_FAILURE() << "at 0x" << std::hex << address << std::dec << ": libbacktrace gives\n"
                  << describe(expected) << "and the reader\n"
                  << describe(actual);
    if (++differences == 5) return;
  }
  std::cout << "compared " << compared << " addresses; " << shared
            << " in code of several units and " << lost << " that libbacktrace loses left out";
  if (failuresAllowed) std::cout << "; " << failed << " failed lookups";
  std::cout << "\n";
  EXPECT_GT(compared, addresses.size() * 3 / 4);
}

TEST(SymbolReader, GivesLibbacktracesFramesForThisProcess) {
  const char* self = cf::ExecutablePath();
  ASSERT_NE(self, nullptr);
  cf::ElfImage image;
  ASSERT_TRUE(image.Open(self));
  bool compressed = false;
  cf::DebugSectionsOf(image, compressed);
  if (compressed) GTEST_SKIP() << "this test's debug sections are compressed";
  backtrace_state* state = backtrace_create_state(self, 0, &noError, nullptr);
  // The running code's addresses: the link-time ones moved by where the
  // executable is loaded, which the address of a function of it tells.
  const auto here = reinterpret_cast<std::uintptr_t>(&codeAddresses);
  std::uint64_t bias = 0;
  {
    // The symbol of codeAddresses gives the difference.
    const cf::Bytes symbols = image.Section(".symtab");
    const cf::Bytes names = image.Section(".strtab");
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.size(); at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, symbols.data() + at, sizeof symbol);
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_name >= names.size()) continue;
      const char* name = reinterpret_cast<const char*>(names.data()) + symbol.st_name;
      if (std::strstr(name, "codeAddresses") != nullptr) bias = here - symbol.st_value;
    }
  }
  const std::vector<std::uint64_t> addresses = codeAddresses(image);
  expectSameFrames(state, addresses, claims(image, addresses), bias,
                   [&](std::uint64_t address, std::vector<Frame>& out) {
                     cf::ModuleFramesAt(address + bias, &collectReader, &out);
                   });
}

[[gnu::noinline]] std::uintptr_t returnAddressHere() {
  return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

[[gnu::noinline]] std::uintptr_t callerOfReturnAddressHere() {
  const std::uintptr_t here = returnAddressHere();
  asm volatile("");
  return here;
}

// A lookup that cannot have the memory it needs still names the frame, by
// its symbol, without file and line; with memory again, file and line come
// back.
TEST(SymbolReader, ALookupShortOfMemoryGivesFramesWithoutFileAndLine) {
  const std::uintptr_t address = callerOfReturnAddressHere();
  struct Restore {
    ~Restore() { cf::SetSymbolMemoryLimit(0); }
  } restore;
  cf::SetSymbolMemoryLimit(1);
  const cf::Frames starved = cf::convertStack(std::span(&address, 1));
  ASSERT_EQ(starved.size(), 1u);
  EXPECT_EQ(starved[0]->Label, "callerOfReturnAddressHere");
  EXPECT_EQ(starved[0]->Path, "");
  EXPECT_EQ(starved[0]->Line, 0);
  cf::SetSymbolMemoryLimit(0);
  const cf::Frames fed = cf::convertStack(std::span(&address, 1));
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0]->Label, "callerOfReturnAddressHere");
  EXPECT_EQ(fed[0]->Path, "cloudfunction/symbol_reader_test.cc");
  EXPECT_GT(fed[0]->Line, 0);
}

#ifdef CF_FAULTY_DWARF4_BIN
// Runs the reader on the debug sections of the file at `path`.
void expectSameFramesInFile(const std::string& path, bool failuresAllowed = false) {
  cf::ElfImage image;
  ASSERT_TRUE(image.Open(path.c_str())) << path;
  bool compressed = false;
  const cf::dwarf::Sections sections = cf::DebugSectionsOf(image, compressed);
  ASSERT_FALSE(compressed);
  ASSERT_FALSE(sections.info.empty());
  // A file linked at a fixed address: libbacktrace reads it at its
  // link-time addresses.
  backtrace_state* state = backtrace_create_state(path.c_str(), 0, &noError, nullptr);
  cf::ScratchMemory memory;
  const std::vector<std::uint64_t> addresses = codeAddresses(image);
  // Without the index, shared code is told by the copy with it.
  cf::ElfImage indexed;
  const bool withIndex = !image.Section(".debug_aranges").empty();
  ASSERT_TRUE(indexed.Open(withIndex ? path.c_str() : CF_FAULTY_DWARF4_BIN));
  expectSameFrames(
      state, addresses, claims(indexed, addresses), 0,
      [&](std::uint64_t address, std::vector<Frame>& out) {
        memory.Reset();
        if (cf::dwarf::FramesAt(sections, address, memory, &collectReader, &out) !=
            cf::dwarf::LookupResult::kFound)
          out.assign(1, Frame{});
      },
      failuresAllowed);
}

// The test functions as built (DWARF 5; static), in DWARF 4 (linked at a
// fixed address), and that one without .debug_aranges.
TEST(SymbolReader, GivesLibbacktracesFramesForFilesOfEachForm) {
  const std::string withoutIndex =
      (std::filesystem::temp_directory_path() / ("cf-noaranges-" + std::to_string(::getpid())))
          .string();
  const std::string command = std::string(CF_OBJCOPY) + " --remove-section=.debug_aranges " +
                              CF_FAULTY_DWARF4_BIN + " " + withoutIndex;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  {
    cf::ElfImage image;
    ASSERT_TRUE(image.Open(withoutIndex.c_str()));
    ASSERT_TRUE(image.Section(".debug_aranges").empty());
  }
  for (const std::string& path :
       {std::string(CF_FAULTY_STATIC_BIN), std::string(CF_FAULTY_DWARF4_BIN), withoutIndex}) {
    SCOPED_TRACE(path);
    expectSameFramesInFile(path);
  }
  std::filesystem::remove(withoutIndex);
}

// With too little memory to keep what lookups read of the units (their
// entries and the sequences of their line programs), the reader empties
// what it keeps and starts afresh, or runs a line program through without
// keeping it, or fails the lookup (the report then names the frame by its
// symbol); it never gives other frames.
TEST(SymbolReader, GivesTheSameFramesOrNoneWhenMemoryForKeptUnitsRunsShort) {
  struct Restore {
    ~Restore() { cf::dwarf::SetIndexMemoryLimit(0); }
  } restore;
  cf::dwarf::SetIndexMemoryLimit(256 * 1024);
  expectSameFramesInFile(CF_FAULTY_STATIC_BIN, true);
}
#else
TEST(SymbolReader, GivesLibbacktracesFramesForFilesOfEachForm) {
  GTEST_SKIP() << "the test functions are not linked at a fixed address in sanitizer builds";
}
#endif

}  // namespace
