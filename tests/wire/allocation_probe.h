// Watches allocations made through operator new, so a test can show that
// memory follows the bytes that arrive: the largest single allocation, and
// the peak of the bytes live at once.
#pragma once

#include <cstddef>

namespace cloudfunction::wire::testing {

void ResetLargestAllocation();
std::size_t LargestAllocation();

// The peak of live bytes since the last reset, above what was live then.
void ResetPeakAllocated();
std::size_t PeakAllocated();

}  // namespace cloudfunction::wire::testing
