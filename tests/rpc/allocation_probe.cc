/*
 * Replaces the global operator new and delete to record the largest single request made between a
 * reset and a read.
 */
#include "allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> largest{0};
}  // namespace

void* operator new(std::size_t n) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so a smaller request cannot overwrite a larger one racing with
  // it.
  while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace cloudfunction::rpc::testing {

void ResetLargestAllocation() { largest = 0; }
std::size_t LargestAllocation() { return largest.load(); }

}  // namespace cloudfunction::rpc::testing
