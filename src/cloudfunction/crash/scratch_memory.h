// Memory for reading debug information while a frame is looked up: a bump
// area in pages taken with mmap, emptied as a whole between lookups.
//
// Used by the debug-information reader (dwarf_lookup.h, module_symbols.h)
// under the walker's lock, on the thread of a crash report or in the copy of
// a faulting process: it never calls malloc, so a fault inside the
// allocator does not stop it. Allocation fails (nullptr) when the system
// refuses pages or the limit is reached; the reader then gives frames
// without file and line.
#pragma once

#include <cstddef>

namespace cloudfunction {

class ScratchMemory {
 public:
  constexpr ScratchMemory() = default;
  ScratchMemory(const ScratchMemory&) = delete;
  ScratchMemory& operator=(const ScratchMemory&) = delete;

  // `bytes` aligned to `alignment` (a power of two), or nullptr.
  void* Allocate(std::size_t bytes, std::size_t alignment = alignof(std::max_align_t));
  template <class T>
  T* AllocateArray(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) return nullptr;
    return static_cast<T*>(Allocate(count * sizeof(T), alignof(T)));
  }
  // Gives back everything allocated; keeps the first chunk for the next use.
  void Reset();

  // At most `bytes` in use at once (0: no limit). For tests of a lookup
  // that runs out of memory.
  void SetLimit(std::size_t bytes) { limit_ = bytes; }
  std::size_t InUse() const { return inUse_; }

 private:
  struct Chunk {
    Chunk* previous;
    std::size_t size;
  };
  bool grow(std::size_t atLeast);

  Chunk* chunk_ = nullptr;  // the newest; older ones behind it
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t inUse_ = 0;  // bytes in chunks
  std::size_t limit_ = 0;
};

}  // namespace cloudfunction
