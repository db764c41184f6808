// Records the largest single allocation made through operator new, so a
// test can show that memory follows the bytes that arrive.
#pragma once

#include <cstddef>

namespace cloudfunction::rpc::testing {

void ResetLargestAllocation();
std::size_t LargestAllocation();

}  // namespace cloudfunction::rpc::testing
