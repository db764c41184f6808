// Type texts: how the JSON errors name a C++ type.
//
//   std::string                       "string"
//   bool, integers, floats            their kind words ("bool", "int8", "uint64", "float32"...)
//   std::vector<E>                    "[]" and E's text (record::Bytes: "[]uint8")
//   std::map<std::string, V>          "map[string]" and V's text
//   std::optional<std::map/vector>    the map's or list's text: the optional only marks a map
//                                     or list that may be absent
//   other std::optional<E>,
//   std::unique_ptr<E>, shared_ptr<E>,
//   E*                                "*" and E's text
//   records and enumerations          package "." name, where the package is the last
//                                     namespace (or enclosing scope) of the type and "main"
//                                     for a type outside any namespace; anonymous namespaces
//                                     are left out ("main.DefineEvent", "messages.X")
//   anything else                     the C++ type as the demangler prints it
//                                     ("std::complex<double>", "std::function<void ()>")
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/kind.h"
#include "cloudfunction/record/record.h"

namespace cloudfunction::json::detail {

// package "." name of a named type.
std::string namedTypeText(const std::type_info& type);
// The bare name of a named type, without package or template arguments.
std::string bareTypeName(const std::type_info& type);
// The demangled C++ spelling of a type.
std::string cppTypeText(const std::type_info& type);

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Element = E;
};

template <class T>
struct IsTextMap : std::false_type {};
template <class V, class A>
struct IsTextMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {
  using Value = V;
};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {
  using Element = E;
};

template <class T>
struct IsSmartPointer : std::false_type {};
template <class E>
struct IsSmartPointer<std::unique_ptr<E>> : std::true_type {
  using Element = E;
};
template <class E>
struct IsSmartPointer<std::shared_ptr<E>> : std::true_type {
  using Element = E;
};
template <>
struct IsSmartPointer<errors::Error> : std::true_type {
  using Element = const errors::ErrorValue;
};

// The integer types that JSON numbers are read into and written from.
template <class T>
inline constexpr bool kIsInteger =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, short> || std::is_same_v<T, unsigned short> || std::is_same_v<T, int> ||
    std::is_same_v<T, unsigned> || std::is_same_v<T, long> || std::is_same_v<T, unsigned long> ||
    std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long>;

template <class T>
inline constexpr bool kIsFloat =
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, long double>;

template <class T>
std::string makeTypeText() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool> || kIsInteger<T> || kIsFloat<T>) {
    return std::string(errors::kindWord(errors::kindOf<T>()));
  } else if constexpr (IsVector<T>::value) {
    return "[]" + makeTypeText<std::remove_cv_t<typename IsVector<T>::Element>>();
  } else if constexpr (IsTextMap<T>::value) {
    return "map[string]" + makeTypeText<std::remove_cv_t<typename IsTextMap<T>::Value>>();
  } else if constexpr (IsOptional<T>::value) {
    using E = std::remove_cv_t<typename IsOptional<T>::Element>;
    if constexpr (IsVector<E>::value || IsTextMap<E>::value)
      return makeTypeText<E>();
    else
      return "*" + makeTypeText<E>();
  } else if constexpr (IsSmartPointer<T>::value) {
    return "*" + makeTypeText<std::remove_cv_t<typename IsSmartPointer<T>::Element>>();
  } else if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>> &&
                       !std::is_void_v<std::remove_pointer_t<T>>) {
    return "*" + makeTypeText<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else if constexpr (record::Record<T> || std::is_enum_v<T>) {
    return namedTypeText(typeid(T));
  } else {
    return cppTypeText(typeid(T));
  }
}

// Computed once per type: texts are needed only when an error is made.
template <class T>
const std::string& typeText() {
  static const std::string text = makeTypeText<T>();
  return text;
}

template <class T>
const std::string& bareName() {
  static const std::string text = bareTypeName(typeid(T));
  return text;
}

using TypeTextFn = const std::string& (*)();

}  // namespace cloudfunction::json::detail
