/*
 * Hands out memory by moving next_ towards end_ inside the newest mapped chunk, and maps another
 * when a request does not fit. Reset makes all earlier pointers invalid and does not clear the
 * chunk it keeps.
 */
#include "cloudfunction/crash/scratch_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace cloudfunction {
namespace {
constexpr std::size_t kChunkSize = 256 * 1024;
}  // namespace

void* ScratchMemory::Allocate(std::size_t bytes, std::size_t alignment) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (next_ != nullptr) {
      const auto at = (reinterpret_cast<std::uintptr_t>(next_) + alignment - 1) &
                      ~(std::uintptr_t{alignment} - 1);
      // The first test keeps the subtraction in the second from wrapping when alignment moves past
      // the end.
      if (at <= reinterpret_cast<std::uintptr_t>(end_) &&
          bytes <= reinterpret_cast<std::uintptr_t>(end_) - at) {
        next_ = reinterpret_cast<char*>(at + bytes);
        return reinterpret_cast<void*>(at);
      }
    }
    // Huge requests are refused before the sum can overflow. The added alignment and header ensure
    // that the second attempt fits.
    if (bytes > static_cast<std::size_t>(-1) / 2 || !grow(bytes + alignment + sizeof(Chunk)))
      return nullptr;
  }
  return nullptr;
}

bool ScratchMemory::grow(std::size_t atLeast) {
  // Rounds up to whole chunks: 300000 bytes take two, 524288.
  const std::size_t size =
      atLeast > kChunkSize ? (atLeast + kChunkSize - 1) / kChunkSize * kChunkSize : kChunkSize;
  // Whole chunks count, so a nonzero limit below 262144 refuses even the first.
  if (limit_ != 0 && inUse_ + size > limit_) return false;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  auto* chunk = static_cast<Chunk*>(memory);
  chunk->previous = chunk_;
  chunk->size = size;
  chunk_ = chunk;
  inUse_ += size;
  next_ = static_cast<char*>(memory) + sizeof(Chunk);
  end_ = static_cast<char*>(memory) + size;
  return true;
}

void ScratchMemory::Reset() {
  while (chunk_ != nullptr && chunk_->previous != nullptr) {
    Chunk* previous = chunk_->previous;
    inUse_ -= chunk_->size;
    ::munmap(chunk_, chunk_->size);
    chunk_ = previous;
  }
  // The kept chunk may exceed a limit set after it was mapped.
  if (chunk_ != nullptr && limit_ != 0 && chunk_->size > limit_) {
    inUse_ -= chunk_->size;
    ::munmap(chunk_, chunk_->size);
    chunk_ = nullptr;
  }
  if (chunk_ == nullptr) {
    next_ = end_ = nullptr;
    return;
  }
  next_ = reinterpret_cast<char*>(chunk_) + sizeof(Chunk);
  end_ = reinterpret_cast<char*>(chunk_) + chunk_->size;
}

}  // namespace cloudfunction
