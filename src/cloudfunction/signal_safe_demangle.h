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

#include <memory_resource>
#include <string_view>

namespace cloudfunction {

// Appends the outline of the mangled function name `mangled` ("_Z...",
// clone suffixes such as ".cold" allowed) to `out`. Returns false, with
// `out` in an unspecified state, for what it does not read (special names
// such as vtables, conversion operators, substitutions in the name itself).
bool demangleOutline(std::string_view mangled, std::pmr::string& out);

}  // namespace cloudfunction
