// One ELF file mapped read-only, for the stack walker: its sections by name,
// its symbol table, its build id and the debug file it names.
//
// The whole file is mapped once and kept: only the pages a lookup reads
// become resident, so a report costs what its frames touch, not the size of
// the program. Everything here is async-signal-safe (open, fstat, mmap and
// pread; no heap), so the fatal-signal report uses it as crash reports do.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cloudfunction {

using Bytes = std::span<const std::uint8_t>;

// Gives the pages of `bytes`, part of a file's mapping, back (they are read
// again from the file when touched), so that what a lookup has read does
// not stay resident. Async-signal-safe.
void ReleasePages(Bytes bytes);

class ElfImage {
 public:
  constexpr ElfImage() = default;
  ElfImage(const ElfImage&) = delete;
  ElfImage& operator=(const ElfImage&) = delete;

  // Maps the file at `path`; false (nothing mapped) when it cannot be read
  // or is not a 64-bit little-endian ELF file.
  bool Open(const char* path);
  void Close();
  bool IsOpen() const { return data_ != nullptr; }
  // The path it was opened by.
  const char* Path() const { return path_; }

  // The file named by `path` is this one (same device and inode).
  bool SameFile(const char* path) const;

  // A section's bytes: empty when absent or without bytes in the file.
  // `compressed` tells an SHF_COMPRESSED section, whose bytes are not
  // readable as they are.
  Bytes Section(std::string_view name, bool* compressed = nullptr) const;

  // The name of the function or object symbol whose extent holds the
  // link-time address `address`, from .symtab, else .dynsym; empty when
  // none does. When several do, the one that starts last, then the first
  // listed.
  std::string_view SymbolAt(std::uint64_t address) const;

  // The build id note's bytes (empty when none).
  Bytes BuildId() const;
  // The file name that .gnu_debuglink gives, with its CRC (empty when none).
  std::string_view DebugLink(std::uint32_t& crc) const;
  // The CRC-32 of the whole file, as .gnu_debuglink records it; read with
  // read(2) so that no page of the file becomes resident.
  std::uint32_t FileCrc() const;

 private:
  struct SectionHeader;
  const SectionHeader* sectionHeader(std::size_t index) const;
  Bytes sectionBytes(const SectionHeader& header) const;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  char path_[PATH_MAX] = {};
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // From the header, checked against the file's size at Open.
  std::size_t sectionTable_ = 0;
  std::size_t sectionCount_ = 0;
  Bytes sectionNames_;
};

}  // namespace cloudfunction
