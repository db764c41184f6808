#include "cloudfunction/errors/type_name.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <typeinfo>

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

// The names of the basic types, by their type_info: a table made at compile
// time, so that the first name asked for (at start-up, the service's)
// builds nothing.
struct BasicType {
  const std::type_info* type;
  std::string_view name;
};

template <class T>
constexpr BasicType kind() {
  return {&typeid(T), kindWord(kindOf<T>())};
}

constexpr BasicType kBasicTypes[] = {
    kind<bool>(),
    kind<char>(),
    kind<signed char>(),
    kind<short>(),
    kind<int>(),
    kind<long>(),
    kind<long long>(),
    kind<unsigned char>(),
    kind<char8_t>(),
    kind<unsigned short>(),
    kind<char16_t>(),
    kind<unsigned>(),
    kind<char32_t>(),
    kind<wchar_t>(),
    kind<unsigned long>(),
    kind<unsigned long long>(),
    kind<float>(),
    kind<double>(),
    kind<long double>(),
    kind<std::complex<float>>(),
    kind<std::complex<double>>(),
    {&typeid(std::string), "string"},
    {&typeid(std::string_view), "string"},
    {&typeid(const char*), "string"},
    {&typeid(char*), "string"},
};

// Finds the position of the '>' that closes the '<' at `open`.
size_t closingAngle(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The last scope component of a demangled type name: what follows the last
// "::" outside any bracket, so that a class declared in a function
// ("f(int)::Local") or in a lambda ("f()::{lambda()#1}::operator()()
// const::Local") is judged by its own name alone.
std::string_view lastComponent(std::string_view name) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']' || c == '}') {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return name.substr(start);
}

// A scope component without its template arguments and ABI tags
// ("failure[abi:cxx11]" is "failure"); "" when it is no name at all: a
// lambda or an unnamed class (GCC's "{lambda()#1}", "{unnamed type#1}",
// clang's "$_0", "'lambda'()"), or a function, pointer, reference or array
// type.
std::string bareComponent(std::string_view component) {
  if (component.starts_with('{') || component.starts_with('$') || component.starts_with('\''))
    return "";
  std::string bare;
  for (size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '<') {
      size_t close = closingAngle(component, i);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (component.substr(i).starts_with("[abi:")) {
      size_t close = component.find(']', i);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '(' || c == '[' || c == '*' || c == '&' || c == '{') return "";
    bare.push_back(c);
  }
  return bare;
}

// The standard library's named references, whose referent is the name.
constexpr std::string_view kReferenceTemplates[] = {"std::shared_ptr<", "std::unique_ptr<"};

// The inner type of a template of one argument: "T" of "prefixT>", empty
// when `name` is not such a template.
std::string_view onlyArgument(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return {};
  const size_t open = prefix.size() - 1;
  const size_t close = closingAngle(name, open);
  if (close == std::string_view::npos || close + 1 != name.size()) return {};
  return name.substr(open + 1, close - open - 1);
}

std::string nameFromDemangled(std::string_view demangled, bool followReference) {
  std::string cleaned(demangled);
  for (size_t at; (at = cleaned.find("(anonymous namespace)::")) != std::string::npos;)
    cleaned.erase(at, 23);
  std::string_view name(cleaned);
  if (name.starts_with("std::__cxx11::basic_string<char") ||
      name.starts_with("std::basic_string<char"))
    return "string";
  // What std::throw_with_nested throws is of an unnamed type made from the
  // one it was given, and named after it.
  if (std::string_view inner = onlyArgument(name, "std::_Nested_exception<"); !inner.empty())
    return nameFromDemangled(inner, followReference);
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
  // Other standard templates are containers and utilities without a name.
  if (name.starts_with("std::") && name.find('<') != std::string_view::npos) return "";
  return bareComponent(lastComponent(name));
}

std::string nameOf(const std::type_info& type, bool followReference) {
  for (const BasicType& basic : kBasicTypes)
    if (*basic.type == type) return std::string(basic.name);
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

const void* currentExceptionObject() {
  // The C++ runtime's exception_ptr is one pointer: the thrown object, the
  // same address that __cxa_throw received. A rethrown exception_ptr refers
  // to its original (primary) object.
  std::exception_ptr current = std::current_exception();
  static_assert(sizeof(current) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&current), sizeof object);
  return object;
}

namespace {

// Reads one word at `address` without faulting: the kernel copies it into a
// pipe, or refuses with EFAULT. Raw system calls, so that no sanitizer
// judges the read by the type of what lies there.
bool readWord(std::uintptr_t address, std::uintptr_t& out) {
  if (address == 0 || address % alignof(std::uintptr_t) != 0) return false;
  int fds[2];
  if (::syscall(SYS_pipe2, fds, O_CLOEXEC) != 0) return false;
  bool ok = ::syscall(SYS_write, fds[1], address, sizeof out) == sizeof out &&
            ::syscall(SYS_read, fds[0], &out, sizeof out) == sizeof out;
  ::syscall(SYS_close, fds[0]);
  ::syscall(SYS_close, fds[1]);
  return ok;
}

const void* vtableOf(const std::type_info& type) {
  const void* table = nullptr;
  std::memcpy(&table, static_cast<const void*>(&type), sizeof table);
  return table;
}

struct vmiLeft {};
struct vmiRight {};
struct vmiBoth : vmiLeft, vmiRight {};

// Whether `type` is a class's type_info: its vtable is that of one of the
// three kinds of class type_info.
bool isClassTypeInfo(std::uintptr_t type) {
  std::uintptr_t table = 0;
  if (!readWord(type, table)) return false;
  for (const std::type_info* known : {&typeid(ErrorValue), &typeid(errorString), &typeid(vmiBoth)})
    if (reinterpret_cast<std::uintptr_t>(vtableOf(*known)) == table) return true;
  return false;
}

// The ErrorValue of an object of unknown type at `object`, or null when it
// is none. A polymorphic object starts with its vtable pointer, and the
// table holds the offset to the whole object and its dynamic type; each
// word is read only once it is known to be readable, and the type must be a
// class's before the run time is asked to find ErrorValue among its bases.
const ErrorValue* errorValueAt(const void* object) {
  const auto address = reinterpret_cast<std::uintptr_t>(object);
  std::uintptr_t table = 0;
  std::uintptr_t type = 0;
  std::uintptr_t offsetToTop = 0;
  if (!readWord(address, table) || !readWord(table - sizeof table, type) ||
      !readWord(table - 2 * sizeof table, offsetToTop) || !isClassTypeInfo(type))
    return nullptr;
  void* whole = reinterpret_cast<void*>(address + offsetToTop);
  const auto* dynamicType = reinterpret_cast<const std::type_info*>(type);
  const auto* target = static_cast<const abi::__class_type_info*>(&typeid(ErrorValue));
  if (!dynamicType->__do_upcast(target, &whole)) return nullptr;
  return static_cast<const ErrorValue*>(whole);
}

// Whether a mangled type name is std::shared_ptr of a class type.
bool isSharedPointerToClass(std::string_view mangled) {
  constexpr std::string_view kShared = "St10shared_ptrI";
  if (!mangled.starts_with(kShared)) return false;
  mangled.remove_prefix(kShared.size());
  while (!mangled.empty() && (mangled[0] == 'K' || mangled[0] == 'V')) mangled.remove_prefix(1);
  if (mangled.empty()) return false;
  const char c = mangled[0];
  return (c >= '0' && c <= '9') || c == 'N' || c == 'Z' || c == 'S';
}

}  // namespace

ThrownError currentExceptionError() {
  try {
    throw;
  } catch (const Error::Pointer& e) {  // an Error, or the plain pointer it wraps
    return {true, e.get()};
  } catch (const ErrorValue* e) {
    return {true, e};
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr || !isSharedPointerToClass(type->name())) return {};
    // std::shared_ptr<T> holds the T* first.
    const void* pointee = nullptr;
    std::memcpy(&pointee, currentExceptionObject(), sizeof pointee);
    if (pointee == nullptr) return {true, nullptr};
    if (const ErrorValue* value = errorValueAt(pointee)) return {true, value};
    return {};
  }
}

std::string currentExceptionTypeName() {
  if (const ThrownError thrown = currentExceptionError(); thrown.isError) {
    if (thrown.value == nullptr) return "";  // a null error is the null crash
    const ErrorValue& value = *thrown.value;
    return typeNameOf(typeid(value));
  }
  try {
    throw;
  } catch (const std::exception& e) {
    return typeNameOf(typeid(e));
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? typeNameOf(*type) : std::string();
  }
}

}  // namespace cloudfunction::errors
