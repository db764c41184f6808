// Logs a debug line and a plain line under the options read at start-up,
// after changing both variables in main: the log test runs it with chosen
// environments and reads its standard error.
#include "cloudfunction/environment/environment.h"
#include "cloudfunction/log.h"

int main() {
  cloudfunction::environment::Set("CLOUDFUNCTION_LOG_FORMAT", "text");
  cloudfunction::environment::Set("CLOUDFUNCTION_LOG_LEVEL", "error");
  cloudfunction::log::Debugf("debug");
  cloudfunction::log::Printf("plain");
}
