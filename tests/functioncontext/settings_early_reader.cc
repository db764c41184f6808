// A user's own static initialiser, in a file of its own that the linker
// places before the runtime's: it reads the settings while the program is
// still being initialised.
#include "settings_early_reader.h"

#include <string>

#include "cloudfunction/functioncontext/settings.h"

namespace cloudfunction::functioncontext::probe {
namespace {

const std::string seenEarly =
    FunctionName + "\n" + std::to_string(MemoryLimitInMB) + "\n" + FunctionVersion + "\n";

}  // namespace

const std::string& SeenEarly() { return seenEarly; }

}  // namespace cloudfunction::functioncontext::probe
