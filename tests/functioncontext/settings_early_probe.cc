// Prints the settings as another file's static initialiser read them, after
// changing their variables in main.
#include <cstdio>

#include "cloudfunction/environment/environment.h"
#include "settings_early_reader.h"

namespace environment = cloudfunction::environment;
namespace probe = cloudfunction::functioncontext::probe;

int main() {
  environment::Set("FUNCTION_NAME", "changed in main");
  environment::Set("FUNCTION_MEMORY_SIZE", "999");
  environment::Set("FUNCTION_VERSION", "changed in main");
  std::fputs(probe::SeenEarly().c_str(), stdout);
  return 0;
}
