#include "cloudfunction/functioncontext/settings.h"

#include <limits>

#include "cloudfunction/environment/environment.h"

namespace cloudfunction::functioncontext {

int64_t readDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate towards the sign so that the most negative value fits.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value)) return 0;
    if (negative ? __builtin_sub_overflow(value, digit, &value)
                 : __builtin_add_overflow(value, digit, &value))
      return 0;
  }
  return value;
}

// Defined in the order in which they are read.
const std::string FunctionName = environment::Get("FUNCTION_NAME").value_or("");
const int64_t MemoryLimitInMB = readDecimal(environment::Get("FUNCTION_MEMORY_SIZE").value_or(""));
const std::string FunctionVersion = environment::Get("FUNCTION_VERSION").value_or("");

}  // namespace cloudfunction::functioncontext
