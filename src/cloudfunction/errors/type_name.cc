#include "cloudfunction/errors/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "cloudfunction/errors/error.h"

namespace cloudfunction::errors {

std::string demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return mangled;
  std::string name(out);
  std::free(out);
  return name;
}

namespace {

template <class... T>
void addKinds(std::unordered_map<std::type_index, std::string_view>& table) {
  ((table.emplace(typeid(T), kindWord(kindOf<T>()))), ...);
}

const std::unordered_map<std::type_index, std::string_view>& basicTypes() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::type_index, std::string_view>();
    addKinds<bool, char, signed char, short, int, long, long long, unsigned char, char8_t,
             unsigned short, char16_t, unsigned, char32_t, wchar_t, unsigned long,
             unsigned long long, float, double, long double, std::complex<float>,
             std::complex<double>>(*t);
    t->emplace(typeid(std::string), "string");
    t->emplace(typeid(std::string_view), "string");
    t->emplace(typeid(const char*), "string");
    t->emplace(typeid(char*), "string");
    return t;
  }();
  return *table;
}

// Finds the position of the '>' that closes the '<' at `open`.
size_t closingAngle(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Removes every "<...>" part and every namespace or enclosing-class
// qualification, keeping the last name.
std::string bareName(std::string_view name) {
  std::string noTemplates;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') {
      size_t close = closingAngle(name, i);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    noTemplates.push_back(name[i]);
  }
  size_t colon = noTemplates.rfind("::");
  return colon == std::string::npos ? noTemplates : noTemplates.substr(colon + 2);
}

bool isUnnamed(std::string_view name) {
  return name.find("{lambda") != std::string_view::npos ||
         name.find("{unnamed") != std::string_view::npos ||
         name.find("(*)") != std::string_view::npos ||  // function pointer types
         name.find('(') != std::string_view::npos ||    // function types
         name.find('[') != std::string_view::npos;      // arrays
}

// The standard library's named references, whose referent is the name.
constexpr std::string_view kReferenceTemplates[] = {"std::shared_ptr<", "std::unique_ptr<"};

std::string nameFromDemangled(std::string_view demangled, bool followReference) {
  std::string cleaned(demangled);
  for (size_t at; (at = cleaned.find("(anonymous namespace)::")) != std::string::npos;)
    cleaned.erase(at, 23);
  std::string_view name(cleaned);
  if (name.starts_with("std::__cxx11::basic_string<char") ||
      name.starts_with("std::basic_string<char"))
    return "string";
  for (std::string_view ref : kReferenceTemplates) {
    if (name.starts_with(ref)) {
      if (!followReference) return "";
      size_t open = ref.size() - 1;
      size_t close = closingAngle(name, open);
      if (close == std::string_view::npos) return "";
      std::string_view inner = name.substr(open + 1, close - open - 1);
      size_t comma = inner.find(',');  // unique_ptr<T, Deleter>
      if (comma != std::string_view::npos && inner.find('<') > comma)
        inner = inner.substr(0, comma);
      while (inner.ends_with(" const")) inner.remove_suffix(6);
      if (inner.ends_with('*') || inner.starts_with("std::shared_ptr<") ||
          inner.starts_with("std::unique_ptr<"))
        return "";
      return nameFromDemangled(inner, false);
    }
  }
  if (isUnnamed(name)) return "";
  // Other standard templates are containers and utilities without a name.
  if (name.starts_with("std::") && name.find('<') != std::string_view::npos) return "";
  return bareName(name);
}

std::string nameOf(const std::type_info& type, bool followReference) {
  const auto& basics = basicTypes();
  if (auto it = basics.find(std::type_index(type)); it != basics.end())
    return std::string(it->second);
  if (const auto* pointer = dynamic_cast<const abi::__pointer_type_info*>(&type)) {
    // One level of raw pointer is followed; a pointer to a pointer has no name.
    if (!followReference) return "";
    const std::type_info& pointee = *pointer->__pointee;
    if (pointee == typeid(char)) return "string";
    return nameOf(pointee, false);
  }
  return nameFromDemangled(demangle(type.name()), followReference);
}

}  // namespace

std::string typeNameOf(const std::type_info& type) { return nameOf(type, true); }

std::string currentExceptionTypeName() {
  try {
    throw;
  } catch (const Error::Pointer& e) {  // an Error, or the plain pointer it wraps
    if (!e) return typeNameOf(typeid(ErrorValue));
    const ErrorValue& value = *e;
    return typeNameOf(typeid(value));
  } catch (const std::exception& e) {
    return typeNameOf(typeid(e));
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? typeNameOf(*type) : std::string();
  }
}

}  // namespace cloudfunction::errors
