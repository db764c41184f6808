// A demangler for the fatal-signal handler, which may not allocate from the
// heap (the fault may lie inside malloc) and so cannot call __cxa_demangle.
//
// It writes the function's scopes as the demangled form would show them,
// with everything that the qualified name of a frame drops left empty:
// template arguments as "<>", parameter lists as "()", so
// "_ZNK2ns5Queue4PushIiEEvT_" reads "ns::Queue::Push<>() const". Names,
// operators, constructors, destructors, ABI tags, lambdas, unnamed types,
// the anonymous namespace and local scopes ("f()::{lambda()#1}") are kept.
// qualifiedFunctionName gives the same result for that form as for the full
// demangled one.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <string_view>

namespace cloudfunction {

// Appends the outline of the mangled function name `mangled` ("_Z...",
// clone suffixes such as ".cold" allowed) to `out`. Returns false, with
// `out` in an unspecified state, for what it does not read (special names
// such as vtables, conversion operators, substitutions in the name itself).
bool demangleOutline(std::string_view mangled, std::pmr::string& out);

// The decimal digits of `value`, written into `room` (async-signal-safe).
inline std::string_view decimalDigits(std::size_t value, char (&room)[20]) {
  int at = 20;
  do {
    room[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return {room + at, static_cast<std::size_t>(20 - at)};
}

}  // namespace cloudfunction
