// Prints the three settings, one per line, after changing their variables
// in main: the values must be the ones read before main ran.
#include <cinttypes>
#include <cstdio>

#include "cloudfunction/environment/environment.h"
#include "cloudfunction/functioncontext/settings.h"

// The runtime's components, by their short names.
namespace environment = cloudfunction::environment;
namespace functioncontext = cloudfunction::functioncontext;

int main() {
  environment::Set("FUNCTION_NAME", "changed in main");
  environment::Set("FUNCTION_MEMORY_SIZE", "999");
  environment::Set("FUNCTION_VERSION", "changed in main");
  std::printf("%s\n%" PRId64 "\n%s\n", functioncontext::FunctionName.c_str(),
              functioncontext::MemoryLimitInMB, functioncontext::FunctionVersion.c_str());
  return 0;
}
