// Kind words: which kind of type a C++ type is, in the words that handler
// rejections and the type-name rule use.
//
// The C++ type system forces some choices, made here once:
//   - Fixed-width integers name their width: int8_t ... int64_t give
//     "int8" ... "int64", uint8_t ... uint64_t "uint8" ... "uint64". On LP64
//     Linux int64_t is `long`, so `long long` and `unsigned long long`, the
//     remaining distinct 64-bit types, stand for the machine word: "int" and
//     "uint". `char` is signed on this platform and gives "int8"; char8_t
//     "uint8"; wchar_t "int32"; char16_t and char32_t "uint16" and "uint32".
//   - No C++ type is distinct from uint64_t while being "wide enough for an
//     address" (std::uintptr_t is an alias of unsigned long), so nothing
//     yields "uintptr". An untyped raw address (void*) gives "rawptr".
//   - long double gives "float64": it is read and written as a double.
//   - Callables give "func": functions, function pointers, pointers to
//     member functions, std::function, and classes with a call operator
//     (lambdas included), also when the call operator is overloaded or a
//     template (found for every class that is not final). Abstract classes
//     give "interface".
//   - Raw pointers, pointers to data members, std::shared_ptr (Error
//     included), std::unique_ptr and std::optional are references: "ptr".
//     std::string, std::string_view, C strings and char arrays (string
//     literals) are text: "string". std::vector (but for the byte list),
//     std::deque, std::list and std::span give "slice", as does the byte
//     list std::vector<uint8_t>; std::array and built-in arrays "array";
//     std::map and std::unordered_map "map"; std::complex "complex64" or
//     "complex128"; enumerations the kind of their underlying type; every
//     other class "struct". There is no queue between tasks in the standard
//     library, so nothing yields "chan".
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "cloudfunction/errors/error.h"

namespace cloudfunction::errors {

enum class Kind {
  Invalid,
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  Complex64,
  Complex128,
  Array,
  Chan,
  Func,
  Interface,
  Map,
  Ptr,
  Slice,
  String,
  Struct,
  RawPtr,
};

constexpr std::string_view kindWord(Kind k) {
  switch (k) {
    case Kind::Invalid: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Uintptr: return "uintptr";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Complex64: return "complex64";
    case Kind::Complex128: return "complex128";
    case Kind::Array: return "array";
    case Kind::Chan: return "chan";
    case Kind::Func: return "func";
    case Kind::Interface: return "interface";
    case Kind::Map: return "map";
    case Kind::Ptr: return "ptr";
    case Kind::Slice: return "slice";
    case Kind::String: return "string";
    case Kind::Struct: return "struct";
    case Kind::RawPtr: return "rawptr";
  }
  return "invalid";
}

namespace kinddetail {

template <class T, template <class...> class Tmpl>
struct isSpecialization : std::false_type {};
template <template <class...> class Tmpl, class... A>
struct isSpecialization<Tmpl<A...>, Tmpl> : std::true_type {};

template <class T>
struct isStdArray : std::false_type {};
template <class T, std::size_t N>
struct isStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct isSpan : std::false_type {};
template <class T, std::size_t N>
struct isSpan<std::span<T, N>> : std::true_type {};

// A class with exactly one (non-template) call operator.
template <class T>
concept HasOneCallOperator = requires {
  &T::operator();
};

// A class with any call operator, one or overloaded or a template: naming
// operator() in a class derived from T and from a class with a call
// operator of its own is ambiguous exactly when T has one. A final class
// cannot be derived from, so only its single call operator is found.
struct callOperatorProbe {
  void operator()() const {}
};
template <class T>
struct callOperatorProbeOf : T, callOperatorProbe {};
template <class T>
concept HasCallOperator = HasOneCallOperator<T> ||
    (std::is_class_v<T> && !std::is_final_v<T> &&
     !requires { &callOperatorProbeOf<T>::operator(); });

}  // namespace kinddetail

// The table: one line per kind of type, and the first line that matches
// decides (std::function, say, is also a class with a call operator).
// clang-format off
template <class T>
constexpr Kind kindOf() {
  using U = std::remove_cvref_t<T>;
  using namespace kinddetail;
  if constexpr (std::is_same_v<U, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<U, char>) return Kind::Int8;
  else if constexpr (std::is_same_v<U, signed char>) return Kind::Int8;
  else if constexpr (std::is_same_v<U, short>) return Kind::Int16;
  else if constexpr (std::is_same_v<U, int>) return Kind::Int32;
  else if constexpr (std::is_same_v<U, long>) return sizeof(long) == 8 ? Kind::Int64 : Kind::Int32;
  else if constexpr (std::is_same_v<U, long long>) return Kind::Int;
  else if constexpr (std::is_same_v<U, unsigned char>) return Kind::Uint8;
  else if constexpr (std::is_same_v<U, char8_t>) return Kind::Uint8;
  else if constexpr (std::is_same_v<U, unsigned short>) return Kind::Uint16;
  else if constexpr (std::is_same_v<U, char16_t>) return Kind::Uint16;
  else if constexpr (std::is_same_v<U, unsigned>) return Kind::Uint32;
  else if constexpr (std::is_same_v<U, char32_t>) return Kind::Uint32;
  else if constexpr (std::is_same_v<U, wchar_t>) return Kind::Int32;
  else if constexpr (std::is_same_v<U, unsigned long>)
    return sizeof(unsigned long) == 8 ? Kind::Uint64 : Kind::Uint32;
  else if constexpr (std::is_same_v<U, unsigned long long>) return Kind::Uint;
  else if constexpr (std::is_same_v<U, float>) return Kind::Float32;
  else if constexpr (std::is_same_v<U, double> || std::is_same_v<U, long double>)
    return Kind::Float64;
  else if constexpr (std::is_same_v<U, std::complex<float>>) return Kind::Complex64;
  else if constexpr (isSpecialization<U, std::complex>::value) return Kind::Complex128;
  else if constexpr (std::is_enum_v<U>) return kindOf<std::underlying_type_t<U>>();
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                     std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                     (std::is_array_v<U> &&
                      std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>))
    return Kind::String;
  else if constexpr (std::is_array_v<U> || isStdArray<U>::value) return Kind::Array;
  else if constexpr (std::is_function_v<U> || std::is_member_function_pointer_v<U>)
    return Kind::Func;
  else if constexpr (std::is_member_object_pointer_v<U>) return Kind::Ptr;
  else if constexpr (std::is_pointer_v<U>) {
    if constexpr (std::is_function_v<std::remove_pointer_t<U>>) return Kind::Func;
    else if constexpr (std::is_void_v<std::remove_cv_t<std::remove_pointer_t<U>>>)
      return Kind::RawPtr;
    else return Kind::Ptr;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) return Kind::Invalid;
  else if constexpr (isSpecialization<U, std::function>::value) return Kind::Func;
  else if constexpr (isSpecialization<U, std::shared_ptr>::value || std::is_same_v<U, Error> ||
                     isSpecialization<U, std::unique_ptr>::value ||
                     isSpecialization<U, std::optional>::value)
    return Kind::Ptr;
  else if constexpr (isSpecialization<U, std::vector>::value ||
                     isSpecialization<U, std::deque>::value ||
                     isSpecialization<U, std::list>::value || isSpan<U>::value)
    return Kind::Slice;
  else if constexpr (isSpecialization<U, std::map>::value ||
                     isSpecialization<U, std::unordered_map>::value)
    return Kind::Map;
  else if constexpr (std::is_class_v<U> && HasCallOperator<U>) return Kind::Func;
  else if constexpr (std::is_abstract_v<U>) return Kind::Interface;
  else if constexpr (std::is_class_v<U> || std::is_union_v<U>) return Kind::Struct;
  else return Kind::Invalid;
}
// clang-format on

}  // namespace cloudfunction::errors
