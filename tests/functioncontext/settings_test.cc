#include "cloudfunction/functioncontext/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../support/run_probe.h"

namespace cloudfunction::functioncontext {
namespace {

TEST(ReadDecimal, AcceptsOnlyASignAndDigitsWithinInt64) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const Case cases[] = {
      {"128", 128},
      {"+128", 128},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
      {" 128", 0},
      {"128 ", 0},
      {"128MB", 0},
      {"0x80", 0},
      {"1_024", 0},
      {"1,024", 0},
      {"12.5", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"++1", 0},
      {"+-1", 0},
      {std::string("12\0"
                   "3",
                   4),
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(readDecimal(c.text), c.want) << "text: \"" << c.text << '"';
}

// Runs the probe at `probe` with exactly `env` as its environment and
// returns what it printed.
std::string runProbe(const char* probe, const std::vector<std::string>& env) {
  return testsupport::runProbe(probe, env, 1);
}

// Both probes print the settings after changing their variables in main:
// settings_probe as main reads them, settings_early_probe as a static
// initialiser in a file linked before the runtime's read them.
TEST(Settings, AreReadFromTheEnvironmentBeforeAnyStaticInitialiserAndNotAgain) {
  struct Case {
    std::vector<std::string> env;
    std::string want;  // name, memory limit, version, one per line
  };
  const Case cases[] = {
      {{"FUNCTION_NAME=greeter", "FUNCTION_MEMORY_SIZE=128", "FUNCTION_VERSION=$LATEST"},
       "greeter\n128\n$LATEST\n"},
      {{}, "\n0\n\n"},
      {{"FUNCTION_NAME=", "FUNCTION_MEMORY_SIZE=", "FUNCTION_VERSION="}, "\n0\n\n"},
      {{"FUNCTION_MEMORY_SIZE=-1"}, "\n-1\n\n"},
      {{"FUNCTION_MEMORY_SIZE=128MB"}, "\n0\n\n"},
  };
  for (const char* probe : {SETTINGS_PROBE, SETTINGS_EARLY_PROBE}) {
    for (const Case& c : cases) {
      EXPECT_EQ(runProbe(probe, c.env), c.want)
          << probe << ", environment: " << testing::PrintToString(c.env);
    }
  }
}

}  // namespace
}  // namespace cloudfunction::functioncontext
