// The type-name rule: the bare name of a value's concrete (run-time) type,
// with one level of reference followed. Error reports carry it as `Type`.
//
//   - a class gives its declared name without namespaces or template
//     arguments ("errorString", "runtime_error", "DefineEvent");
//   - a basic type gives its kind word (kind.h); text gives "string";
//   - a raw pointer, std::shared_ptr (Error included) or std::unique_ptr
//     gives the name of what it refers to, taken at run time when that is a
//     polymorphic class;
//   - a class is judged by the last component of its name alone, so a class
//     declared inside a function or a lambda has its name; ABI tags are
//     dropped ("failure" for std::ios_base::failure), and what
//     std::throw_with_nested throws is named after the type it was given;
//   - types without a name of their own give "": standard containers,
//     callables, lambdas, unnamed classes, nullptr, and a reference to a
//     reference.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/kind.h"

namespace cloudfunction::errors {

// The readable C++ spelling of a mangled name; the name itself when it
// does not demangle.
std::string demangle(const char* mangled);

// The rule applied to a type as the run time describes it.
std::string typeNameOf(const std::type_info& type);

// The rule applied to the exception in flight; call only inside a catch. A
// thrown error (see currentExceptionError) is named by its dynamic type; a
// null one is the null crash and, like nullptr, has no name.
std::string currentExceptionTypeName();

// The exception in flight as an error: `isError` when it is an Error, a
// std::shared_ptr to any ErrorValue class, or a raw pointer to one; `value`
// the error, null for a null one. Call only inside a catch.
struct ThrownError {
  bool isError = false;
  const ErrorValue* value = nullptr;
};
ThrownError currentExceptionError();

// The thrown object of the exception in flight: the address that
// __cxa_throw received. Call only inside a catch block; null outside one.
const void* currentExceptionObject();

namespace typenamedetail {
template <class T>
struct Pointee {
  using type = void;
};
template <class T>
struct Pointee<T*> {
  using type = T;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
  using type = T;
};
template <>
struct Pointee<Error> {
  using type = const ErrorValue;
};
template <class T, class D>
struct Pointee<std::unique_ptr<T, D>> {
  using type = T;
};
template <class T>
inline constexpr bool isReference = !std::is_void_v<typename Pointee<T>::type>;

template <class T>
constexpr bool hasOwnKindWord() {
  constexpr Kind k = kindOf<T>();
  return k != Kind::Struct && k != Kind::Interface && k != Kind::Ptr && k != Kind::Invalid;
}
}  // namespace typenamedetail

// The rule applied to a value: its dynamic type for polymorphic classes and
// for what a reference points to.
template <class T>
std::string getTypeName(const T& value) {
  using U = std::remove_cvref_t<T>;
  using namespace typenamedetail;
  if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    return "string";
  } else if constexpr (isReference<U>) {
    using P = std::remove_cv_t<typename Pointee<U>::type>;
    if constexpr (isReference<P> || std::is_pointer_v<P>) {
      return "";
    } else if constexpr (std::is_polymorphic_v<P>) {
      if (value) return typeNameOf(typeid(*value));
      return typeNameOf(typeid(P));
    } else {
      return typeNameOf(typeid(P));
    }
  } else if constexpr (std::is_polymorphic_v<U>) {
    return typeNameOf(typeid(value));
  } else {
    return typeNameOf(typeid(U));
  }
}

}  // namespace cloudfunction::errors
