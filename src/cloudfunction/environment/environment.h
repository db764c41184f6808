// The process environment, safe from any thread.
//
// Every read and write of the environment by the runtime goes through here:
// a write holds one process-wide reader-writer lock alone, a read shares
// it, so each single set or get is atomic. The logger's local time takes
// the lock shared too, since the C library reads TZ from the environment.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace cloudfunction::environment {

std::shared_mutex& lock();

// The variable's value, or nothing when it is unset.
std::optional<std::string> Get(std::string_view name);

// Sets the variable, replacing an earlier value. Returns false, changing
// nothing, when the environment refuses the pair: an empty name, a name
// that contains '=' or a zero byte, or a value that contains a zero byte.
bool Set(std::string_view name, std::string_view value);

}  // namespace cloudfunction::environment
