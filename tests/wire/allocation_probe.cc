/*
 * Replaces the global operator new and delete to keep process-wide atomic counts of allocations.
 * The size asked for feeds the largest mark, while the usable size of each block is added to the
 * live bytes and taken off on delete, so the two balance. Tests reset a mark, run code and then
 * read it.
 */
#include "allocation_probe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> base{0};

void raise(std::atomic<std::size_t>& mark, std::size_t n) {
  std::size_t seen = mark.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop also ends once another thread has raised the
  // mark to n or more.
  while (n > seen && !mark.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  raise(largest, n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    raise(peak,
          live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  // The size must be read before the block is freed.
  if (p != nullptr) live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace cloudfunction::wire::testing {

void ResetLargestAllocation() { largest = 0; }
std::size_t LargestAllocation() { return largest.load(); }

void ResetPeakAllocated() {
  // With 1000 bytes live at the reset and a later peak of 1500, PeakAllocated gives 500.
  base = live.load();
  peak = base.load();
}
std::size_t PeakAllocated() { return peak.load() - base.load(); }

}  // namespace cloudfunction::wire::testing
