/*
 * Turns a std::type_info into readable type text by demangling its name and editing the string.
 * Two of the forms split the name into scopes and keep just the last one or two, without template
 * arguments; the third keeps the full C++ spelling and only cuts out namespace noise.
 */
#include "cloudfunction/json/type_text.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "cloudfunction/errors/type_name.h"

namespace cloudfunction::json::detail {
namespace {

using errors::demangle;

// Drops every "<...>" and "(...)" part.
std::string withoutArguments(std::string_view s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '<' || c == '(')
      ++depth;
    else if (c == '>' || c == ')')
      --depth;
    else if (depth == 0)
      out.push_back(c);
  }
  return out;
}

// The "::"-separated scopes of a demangled name, split only outside template
// and parameter lists, with anonymous namespaces left out.
std::vector<std::string> scopes(const std::string& name) {
  std::vector<std::string> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(')
      ++depth;
    else if (c == '>' || c == ')')
      --depth;
    else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(start));
  std::vector<std::string> kept;
  // Compared before stripping, because withoutArguments would reduce the parenthesised marker to
  // an empty string.
  for (auto& part : parts)
    if (part != "(anonymous namespace)") kept.push_back(withoutArguments(part));
  return kept;
}

}  // namespace

std::string namedTypeText(const std::type_info& type) {
  std::vector<std::string> parts = scopes(demangle(type.name()));
  // A name with no enclosing scope left gets "main" as its qualifier, so int gives "main.int",
  // while a::b<c::d>::e gives "b.e".
  if (parts.size() < 2) return "main." + parts.back();
  return parts[parts.size() - 2] + "." + parts.back();
}

std::string bareTypeName(const std::type_info& type) {
  return scopes(demangle(type.name())).back();
}

std::string cppTypeText(const std::type_info& type) {
  std::string name = demangle(type.name());
  for (size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;)
    name.erase(at, 23);
  // Keeps the five characters of "std::" and erases the nine of "__cxx11::", at every occurrence,
  // template arguments included.
  for (size_t at; (at = name.find("std::__cxx11::")) != std::string::npos;) name.erase(at + 5, 9);
  return name;
}

}  // namespace cloudfunction::json::detail
