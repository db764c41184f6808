// Crash reports and Panic, for handlers: the header lives with the rest of
// the crash-report machinery (cloudfunction/crash/panic.h).
#pragma once

#include "cloudfunction/crash/panic.h"
