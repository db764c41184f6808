// The process environment, safe from any thread.
//
// Every read and write of the environment by the runtime goes through here:
// a write holds one process-wide reader-writer lock alone, a read shares
// it, so each single set or get is atomic. The logger's local time takes
// the lock shared too, since the C library reads TZ from the environment.
//
// Writes keep `environ` in an array owned here, with an index of the
// names, so a write costs the same however many variables are set: an
// invocation that brings thousands of new names costs time in proportion
// to them. Each value written is a string owned here. A replaced value
// cannot be freed at once, since a handler may still hold what
// std::getenv returned for it (a pointer that the C library is allowed to
// invalidate at the next write, but that nothing here can see); so it is
// retired: kept until the retired values together pass 1 MiB, then freed
// oldest first. Writing a variable's current value again retires nothing.
// A std::getenv pointer thus stays valid across some thousands of later
// replacements, not for ever: read with Get, which copies under the lock.
// An array outgrown is kept too (together they are smaller than the one in
// use), for a reader walking it past the lock.
//
// Changes by other code (setenv, putenv, unsetenv) are allowed; the next
// write here notices them and reads the environment afresh.
#pragma once

#include <cstddef>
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

// The bytes that retired values hold, each counted with its bookkeeping:
// at most 1 MiB.
std::size_t RetainedBytes();

}  // namespace cloudfunction::environment
