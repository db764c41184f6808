// Type texts: how the JSON errors name a C++ type.
//
//   std::string                       "string"
//   bool, integers, floats            their kind words ("bool", "int8", "uint64", "float32"...)
//   std::vector<E>, std::deque<E>,
//   std::list<E>, the sets of E       "[]" and E's text (record::Bytes: "[]uint8")
//   std::array<E, N>                  "[N]" and E's text
//   std::map<std::string, V>,
//   std::unordered_map<std::string, V>
//                                     "map[string]" and V's text
//   std::optional of a list, set
//   or map                            the list's, set's or map's text: the optional only
//                                     marks one that may be absent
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

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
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

// The containers JSON carries, one trait per way of filling them. The
// compile-time handler check (checked.h) takes the same traits, so what it
// accepts is exactly what reading and writing handle.

// Lists: JSON arrays, read by appending each element in order.
template <class T>
struct IsSequence : std::false_type {};
template <class E, class A>
struct IsSequence<std::vector<E, A>> : std::true_type {
  using Element = E;
};
template <class E, class A>
struct IsSequence<std::deque<E, A>> : std::true_type {
  using Element = E;
};
template <class E, class A>
struct IsSequence<std::list<E, A>> : std::true_type {
  using Element = E;
};

// Sets: JSON arrays, read by inserting each element (a repeated element
// collapses in a set). kOrdered: iteration already follows the set's own
// order, which is what writing keeps; the unordered ones are sorted when
// written.
template <class T>
struct IsSet : std::false_type {};
template <class E, class C, class A>
struct IsSet<std::set<E, C, A>> : std::true_type {
  using Element = E;
  static constexpr bool kOrdered = true;
};
template <class E, class C, class A>
struct IsSet<std::multiset<E, C, A>> : std::true_type {
  using Element = E;
  static constexpr bool kOrdered = true;
};
template <class E, class H, class Eq, class A>
struct IsSet<std::unordered_set<E, H, Eq, A>> : std::true_type {
  using Element = E;
  static constexpr bool kOrdered = false;
};
template <class E, class H, class Eq, class A>
struct IsSet<std::unordered_multiset<E, H, Eq, A>> : std::true_type {
  using Element = E;
  static constexpr bool kOrdered = false;
};

// std::array: a JSON array of at most kLength elements.
template <class T>
struct IsFixedArray : std::false_type {};
template <class E, std::size_t N>
struct IsFixedArray<std::array<E, N>> : std::true_type {
  using Element = E;
  static constexpr std::size_t kLength = N;
};

// Maps with text keys: JSON objects. kByteOrder: iteration already gives
// the keys in ascending byte order, which writing needs; the others are
// sorted when written.
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {
  using Value = V;
  static constexpr bool kByteOrder =
      std::is_same_v<C, std::less<std::string>> || std::is_same_v<C, std::less<>>;
};
template <class V, class H, class Eq, class A>
struct IsTextMap<std::unordered_map<std::string, V, H, Eq, A>> : std::true_type {
  using Value = V;
  static constexpr bool kByteOrder = false;
};

// The containers written as JSON arrays or objects whose length may vary:
// what std::optional marks as possibly absent rather than as a reference.
template <class T>
inline constexpr bool kIsGrowable = IsSequence<T>::value || IsSet<T>::value || IsTextMap<T>::value;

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
  } else if constexpr (IsSequence<T>::value) {
    return "[]" + makeTypeText<std::remove_cv_t<typename IsSequence<T>::Element>>();
  } else if constexpr (IsSet<T>::value) {
    return "[]" + makeTypeText<std::remove_cv_t<typename IsSet<T>::Element>>();
  } else if constexpr (IsFixedArray<T>::value) {
    return "[" + std::to_string(IsFixedArray<T>::kLength) + "]" +
           makeTypeText<std::remove_cv_t<typename IsFixedArray<T>::Element>>();
  } else if constexpr (IsTextMap<T>::value) {
    return "map[string]" + makeTypeText<std::remove_cv_t<typename IsTextMap<T>::Value>>();
  } else if constexpr (IsOptional<T>::value) {
    using E = std::remove_cv_t<typename IsOptional<T>::Element>;
    if constexpr (kIsGrowable<E>)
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
