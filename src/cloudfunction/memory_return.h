// How the process uses the C allocator between calls.
//
// glibc's default gives every large block back to the system when it is
// freed, and maps it afresh for the next call: a function that handles
// multi-megabyte events pays a page fault for every 4 KB of every buffer,
// every call. Instead, blocks up to 32 MB are kept in the heap while calls
// run, and everything free is given back once the process has been quiet
// (no call running) for a while, so the process returns to its idle size
// between bursts.
#pragma once

#include <chrono>

namespace cloudfunction {

// How long the process must have run no call before free memory is given
// back.
inline constexpr std::chrono::milliseconds kReturnMemoryAfter{200};

// Sets the allocator's thresholds and has the process's call pool give
// free memory back after kReturnMemoryAfter of quiet. Called once, before
// the first call.
void KeepMemoryWhileBusy();

}  // namespace cloudfunction
