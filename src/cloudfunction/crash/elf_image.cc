/*
 * Maps an ELF file whole and answers lookups by walking its section table in place. Open has to
 * succeed first: it checks the header and the table's bounds once, and sectionHeader then relies
 * on them, while sectionBytes checks each section's own range. The views returned point into the
 * mapping, so they end with Close. Symbol tables over the size limit and the whole-file checksum
 * go through one static buffer with read calls instead, which is why those two paths must not
 * overlap.
 */
#include "cloudfunction/crash/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace cloudfunction {

// Adds no members to Elf64_Shdr, so entries of the mapped table can be viewed as this type, and
// the class declaration needs no <elf.h>.
struct ElfImage::SectionHeader : Elf64_Shdr {};

namespace {

template <class T>
bool readAt(const std::uint8_t* data, std::size_t size, std::uint64_t offset, T& out) {
  // Subtracting after the first test keeps a huge offset from wrapping: with size 64 and offset
  // 60, 4 bytes are left, so an 8-byte T is refused.
  if (offset > size || sizeof(T) > size - offset) return false;
  std::memcpy(&out, data + offset, sizeof(T));
  return true;
}

// A NUL-terminated name inside `bytes` at `offset`; empty when it does not
// end inside.
std::string_view nameAt(Bytes bytes, std::uint64_t offset) {
  if (offset >= bytes.size()) return {};
  const auto* start = reinterpret_cast<const char*>(bytes.data() + offset);
  const void* end = std::memchr(start, '\0', bytes.size() - offset);
  if (end == nullptr) return {};
  return {start, static_cast<std::size_t>(static_cast<const char*>(end) - start)};
}

// Entry i is what byte i becomes after eight shifts of the reflected CRC-32, so FileCrc can take a
// byte per step. For 128, seven plain shifts leave 1 and the eighth gives 0xEDB88320. Built at
// compile time, so a signal handler finds it ready.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

}  // namespace

void ReleasePages(Bytes bytes) {
  if (bytes.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so it is rounded down: with 4096-byte pages, 0x5010
  // becomes 0x5000. Neighbouring bytes on the edge pages are dropped too, and come back from the
  // file when touched.
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size());
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

bool ElfImage::Open(const char* path) {
  Close();
  const std::size_t length = std::strlen(path);
  // Leaves room for the terminating NUL that is copied into path_ below.
  if (length >= sizeof path_) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat file {};
  void* mapped = MAP_FAILED;
  // 64 bytes is the size of an Elf64_Ehdr; anything shorter cannot be a 64-bit ELF file. The
  // mapping outlives the descriptor, which is closed either way.
  if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_size >= 64)
    mapped = ::mmap(nullptr, static_cast<std::size_t>(file.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  // Lookups read scattered pieces: only the pages they touch should become
  // resident, not their neighbours.
  ::madvise(mapped, static_cast<std::size_t>(file.st_size), MADV_RANDOM);
  // Set before the header is checked, so that Close can unmap the file when the check fails.
  data_ = static_cast<const std::uint8_t*>(mapped);
  size_ = static_cast<std::size_t>(file.st_size);
  device_ = file.st_dev;
  inode_ = file.st_ino;
  std::memcpy(path_, path, length + 1);

  Elf64_Ehdr header;
  // The order matters: e_shoff is held within the file before it is subtracted, and dividing the
  // space left avoids a product that could overflow.
  const bool elf =
      readAt(data_, size_, 0, header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
      header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shoff <= size_ &&
      header.e_shnum <= (size_ - header.e_shoff) / sizeof(Elf64_Shdr);
  if (!elf) {
    Close();
    return false;
  }
  sectionTable_ = header.e_shoff;
  sectionCount_ = header.e_shnum;
  // Needs the table fields set just above. With no usable name section sectionNames_ stays empty,
  // and a search for any non-empty name finds nothing.
  if (const SectionHeader* names = sectionHeader(header.e_shstrndx))
    sectionNames_ = sectionBytes(*names);
  return true;
}

void ElfImage::Close() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  sectionTable_ = sectionCount_ = 0;
  sectionNames_ = {};
  path_[0] = '\0';
}

bool ElfImage::SameFile(const char* path) const {
  struct stat file {};
  return IsOpen() && ::stat(path, &file) == 0 && file.st_dev == device_ && file.st_ino == inode_;
}

const ElfImage::SectionHeader* ElfImage::sectionHeader(std::size_t index) const {
  // Index 0 is the reserved null entry, which ELF also uses for "no section", so it yields null
  // like an index past the end.
  if (index == 0 || index >= sectionCount_) return nullptr;
  return reinterpret_cast<const SectionHeader*>(data_ + sectionTable_ + index * sizeof(Elf64_Shdr));
}

Bytes ElfImage::sectionBytes(const SectionHeader& header) const {
  // A SHT_NOBITS section has a size but no bytes in the file, so its offset and size must not be
  // used to read.
  if (header.sh_type == SHT_NOBITS || header.sh_offset > size_ ||
      header.sh_size > size_ - header.sh_offset)
    return {};
  return {data_ + header.sh_offset, header.sh_size};
}

Bytes ElfImage::Section(std::string_view name, bool* compressed) const {
  for (std::size_t i = 1; i < sectionCount_; ++i) {
    const SectionHeader& header = *sectionHeader(i);
    if (nameAt(sectionNames_, header.sh_name) != name) continue;
    if (compressed != nullptr) *compressed = (header.sh_flags & SHF_COMPRESSED) != 0;
    return sectionBytes(header);
  }
  if (compressed != nullptr) *compressed = false;
  return {};
}

namespace {

// What large tables and whole files are read into with read(2), so that no
// page of the file becomes resident: a program ten times the size has a
// symbol table of megabytes, whose pages the mapping would keep (and would
// cost more to give back than to read). Used under the walker's lock.
constexpr std::size_t kReadBufferSize = 24 * 2730;  // whole symbols, under 64 KiB
std::uint8_t readBuffer[kReadBufferSize];

// A table larger than this is read with read(2) rather than through the
// mapping.
constexpr std::size_t kMappedTable = 64 * 1024;

// Calls each(symbol) for the symbols of `table` (at `offset` in the file
// `fd`), read into readBuffer; false when the file cannot be read.
template <class Each>
bool readSymbols(int fd, std::uint64_t offset, std::size_t size, Each&& each) {
  // Each read asks for whole symbols only, and a count that splits one gives up rather than decode
  // from the wrong offset. A partial entry at the table's end is ignored.
  for (std::size_t done = 0; done + sizeof(Elf64_Sym) <= size;) {
    const std::size_t want =
        std::min(kReadBufferSize, size - done) / sizeof(Elf64_Sym) * sizeof(Elf64_Sym);
    const ssize_t n = ::pread(fd, readBuffer, want, static_cast<off_t>(offset + done));
    if (n <= 0 || static_cast<std::size_t>(n) % sizeof(Elf64_Sym) != 0) return false;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, readBuffer + at, sizeof symbol);
      each(symbol);
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string_view ElfImage::SymbolAt(std::uint64_t address) const {
  const SectionHeader* table = nullptr;
  // .dynsym is looked for only when no .symtab exists, not when .symtab lacks the address.
  for (std::uint32_t type : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (std::size_t i = 1; i < sectionCount_ && table == nullptr; ++i)
      if (sectionHeader(i)->sh_type == type) table = sectionHeader(i);
    if (table != nullptr) break;
  }
  if (table == nullptr) return {};
  const SectionHeader* strings = sectionHeader(table->sh_link);
  if (strings == nullptr) return {};
  const Bytes symbols = sectionBytes(*table);
  const Bytes names = sectionBytes(*strings);
  // The one that starts last, the first listed of those.
  bool found = false;
  std::uint64_t bestStart = 0;
  std::uint32_t bestName = 0;
  auto consider = [&](const Elf64_Sym& symbol) {
    const int type = ELF64_ST_TYPE(symbol.st_info);
    if ((type != STT_FUNC && type != STT_OBJECT) || symbol.st_shndx == SHN_UNDEF) return;
    // The extent is half-open: a symbol at 0x1000 of size 0x20 holds 0x1000 to 0x101f. One of size
    // 0 never matches.
    if (address < symbol.st_value || address - symbol.st_value >= symbol.st_size) return;
    // `<=` keeps the first listed among symbols with the same start.
    if (found && symbol.st_value <= bestStart) return;
    found = true;
    bestStart = symbol.st_value;
    bestName = symbol.st_name;
  };
  bool read = false;
  if (symbols.size() > kMappedTable) {
    // Read again from the file, when the path still names it.
    const int fd = ::open(path_, O_RDONLY | O_CLOEXEC);
    struct stat file {};
    if (fd >= 0 && ::fstat(fd, &file) == 0 && file.st_dev == device_ && file.st_ino == inode_)
      read = readSymbols(fd, static_cast<std::uint64_t>(symbols.data() - data_), symbols.size(),
                         consider);
    if (fd >= 0) ::close(fd);
    // Drops a match from a partly read table, so the scan of the mapping below starts afresh.
    if (!read) found = false;
  }
  if (!read) {
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.size(); at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, symbols.data() + at, sizeof symbol);
      consider(symbol);
    }
    if (symbols.size() > kMappedTable) ReleasePages(symbols);
  }
  if (!found) return {};
  return nameAt(names, bestName);
}

Bytes ElfImage::BuildId() const {
  for (std::size_t i = 1; i < sectionCount_; ++i) {
    const SectionHeader& header = *sectionHeader(i);
    if (header.sh_type != SHT_NOTE) continue;
    const Bytes notes = sectionBytes(header);
    std::size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr note;
      std::memcpy(&note, notes.data() + at, sizeof note);
      const std::size_t name = at + sizeof note;
      // Name and descriptor are each padded to 4 bytes. A note at 0 with a 4-byte name and a
      // 20-byte descriptor has its name at 12, its descriptor at 16 and the next note at 36.
      const std::size_t desc = name + ((note.n_namesz + 3) & ~std::size_t{3});
      const std::size_t next = desc + ((note.n_descsz + 3) & ~std::size_t{3});
      // Also covers the name compared below, which ends at `desc` when it is 4 bytes long.
      if (desc > notes.size() || note.n_descsz > notes.size() - desc) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(notes.data() + name, "GNU", 4) == 0)
        return notes.subspan(desc, note.n_descsz);
      at = next;
    }
  }
  return {};
}

std::string_view ElfImage::DebugLink(std::uint32_t& crc) const {
  const Bytes link = Section(".gnu_debuglink");
  const std::string_view name = nameAt(link, 0);
  if (name.empty()) return {};
  // The CRC follows the name and its NUL, padded to 4 bytes: a 9-character name takes 10 bytes, so
  // the CRC is at 12. `crc` is left untouched when the result is empty.
  const std::size_t crcAt = (name.size() + 1 + 3) & ~std::size_t{3};
  if (crcAt + 4 > link.size()) return {};
  std::memcpy(&crc, link.data() + crcAt, 4);
  return name;
}

std::uint32_t ElfImage::FileCrc() const {
  const int fd = ::open(path_, O_RDONLY | O_CLOEXEC);
  // 0 stands for a file that cannot be opened.
  if (fd < 0) return 0;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (;;) {
    const ssize_t n = ::read(fd, readBuffer, sizeof readBuffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) crc = kCrcTable[(crc ^ readBuffer[i]) & 0xFF] ^ (crc >> 8);
  }
  ::close(fd);
  return ~crc;
}

}  // namespace cloudfunction
