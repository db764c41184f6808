#include "cloudfunction/functioncontext/settings.h"

#include <limits>
#include <new>
#include <utility>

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

namespace {

// Storage that is constant-initialised (nothing in it yet), so that the
// references below are bound before any code runs; GetSettings constructs
// the Settings in place. Never destroyed, so that static destructors may
// read the settings too.
union Storage {
  constexpr Storage() : none() {}
  // Deliberately empty (a defaulted one would be deleted): the settings
  // are never destroyed.
  ~Storage() {}  // NOLINT(modernize-use-equals-default)
  char none;
  Settings value;
};
constinit Storage storage;

// Before the program's own static initialisers (priority 101 is the first
// one that is not reserved), so that they see the settings.
__attribute__((constructor(101))) void readSettingsEarly() { (void)GetSettings(); }

}  // namespace

const Settings& GetSettings() {
  // Read in the order in which they are declared.
  static const bool filled = [] {
    std::string name = environment::Get("FUNCTION_NAME").value_or("");
    const int64_t memory = readDecimal(environment::Get("FUNCTION_MEMORY_SIZE").value_or(""));
    std::string version = environment::Get("FUNCTION_VERSION").value_or("");
    new (&storage.value) Settings{std::move(name), memory, std::move(version)};
    return true;
  }();
  (void)filled;
  return storage.value;
}

constinit const std::string& FunctionName = storage.value.FunctionName;
constinit const int64_t& MemoryLimitInMB = storage.value.MemoryLimitInMB;
constinit const std::string& FunctionVersion = storage.value.FunctionVersion;

}  // namespace cloudfunction::functioncontext
