#pragma once

#include <string>

namespace cloudfunction::functioncontext::probe {

// The settings as settings_early_reader.cc's static initialiser read them:
// name, memory limit and version, one per line.
const std::string& SeenEarly();

}  // namespace cloudfunction::functioncontext::probe
