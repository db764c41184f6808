// The function's settings, read from the process environment once, during
// static initialisation (before main runs), and read-only afterwards. The
// runtime itself does not use them; they are there for handlers. An
// invocation's environment changes the process environment, never these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cloudfunction::functioncontext {

// "FUNCTION_NAME"; empty when unset.
extern const std::string FunctionName;
// "FUNCTION_MEMORY_SIZE" read by readDecimal; 0 when unset or not a decimal.
extern const int64_t MemoryLimitInMB;
// "FUNCTION_VERSION"; empty when unset.
extern const std::string FunctionVersion;

// An optional single '+' or '-' followed by one or more digits 0-9 and
// nothing else, within the signed 64-bit range; anything else gives 0.
int64_t readDecimal(std::string_view text);

}  // namespace cloudfunction::functioncontext
