// The function's settings, read from the process environment once, before
// any ordinary static initialiser of the program runs (so before main), and
// read-only afterwards. A static initialiser in any file of the program may
// read them. The runtime itself does not use them; they are there for
// handlers. An invocation's environment changes the process environment,
// never these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cloudfunction::functioncontext {

struct Settings {
  // "FUNCTION_NAME"; empty when unset.
  std::string FunctionName;
  // "FUNCTION_MEMORY_SIZE" read by readDecimal; 0 when unset or not a decimal.
  int64_t MemoryLimitInMB = 0;
  // "FUNCTION_VERSION"; empty when unset.
  std::string FunctionVersion;
};

// The settings, read on the first call. The runtime makes that call before
// the program's own static initialisers; code that runs earlier still (a
// shared library's initialisers) reads them correctly through here.
const Settings& GetSettings();

// The members of GetSettings(), by name. They refer to storage that is
// valid from the program's start and filled before the program's own static
// initialisers run.
extern constinit const std::string& FunctionName;
extern constinit const int64_t& MemoryLimitInMB;
extern constinit const std::string& FunctionVersion;

// An optional single '+' or '-' followed by one or more digits 0-9 and
// nothing else, within the signed 64-bit range; anything else gives 0.
int64_t readDecimal(std::string_view text);

}  // namespace cloudfunction::functioncontext
