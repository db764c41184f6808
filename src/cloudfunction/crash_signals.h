// Reports of native faults and std::terminate: the header lives with the
// rest of the crash-report machinery (cloudfunction/crash/crash_signals.h).
#pragma once

#include "cloudfunction/crash/crash_signals.h"
