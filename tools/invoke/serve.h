// invoke --serve: the function behind an HTTP front on the loopback
// address, as a platform's gateway puts it behind one.
#pragma once

#include "options.h"

namespace cloudfunction::invoke {

// Serves until SIGINT or SIGTERM; the exit status.
int serve(const Options& o);

}  // namespace cloudfunction::invoke
