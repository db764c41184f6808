/*
 * Derives a record's class and package names from its demangled name at run time, for types whose
 * compile-time spelling is marked not plain.
 */
#include "cloudfunction/wire/wire_schema.h"

#include <cstdlib>

#include "cloudfunction/errors/type_name.h"

namespace cloudfunction::wire::schema::detail {
namespace {

// The demangled name with template arguments and "(anonymous namespace)"
// parts removed.
std::string plainName(const std::type_info& type) {
  std::string name = errors::demangle(type.name());
  std::string plain;
  int depth = 0;
  for (char c : name) {
    if (c == '<') ++depth;
    // Tested after '<' is counted and before '>' is, so both brackets go too: "ns::Box<int>"
    // becomes "ns::Box".
    if (depth == 0) plain.push_back(c);
    if (c == '>') --depth;
  }
  constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (std::size_t at; (at = plain.find(kAnonymous)) != std::string::npos;)
    plain.erase(at, kAnonymous.size());
  return plain;
}

}  // namespace

std::string BareName(const std::type_info& type) { return std::string(bareOf(plainName(type))); }

std::string Package(const std::type_info& type) { return std::string(packageOf(plainName(type))); }

// Only ASCII capitals count; an empty name is not exported.
bool IsExported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

}  // namespace cloudfunction::wire::schema::detail
