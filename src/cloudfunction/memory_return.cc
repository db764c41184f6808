#include "cloudfunction/memory_return.h"

#include <malloc.h>

#include <cstddef>

#include "cloudfunction/rpc/call_pool.h"

namespace cloudfunction {
namespace {

// Blocks at least this large are mapped on their own and given back when
// freed (the largest value the allocator takes): a very large event does
// not stay in the heap.
constexpr int kOwnMappingFrom = 8 << 20;
// Free memory at the top of a heap is given back when it passes this: up
// to this much stays for the next call. (The quiet task cannot trim the
// top of a thread's heap, only free blocks inside heaps and the main heap.)
constexpr int kKeptAtHeapTop = 32 << 20;

void returnFreeMemory() { ::malloc_trim(0); }

}  // namespace

void KeepMemoryWhileBusy() {
  // Fixed thresholds also stop the allocator from raising them by itself
  // after each large block.
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  ::mallopt(M_TRIM_THRESHOLD, kKeptAtHeapTop);
  rpc::CallPool::Default().SetQuietTask(kReturnMemoryAfter, &returnFreeMemory);
}

}  // namespace cloudfunction
