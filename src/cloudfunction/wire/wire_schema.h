// Descriptions of the C++ types that travel on the wire, built once per type
// from the record field lists (record.h) and the member types.
//
// schema::Of<T>() gives the description of T, made on first use and kept
// for the life of the process. WireRegistry turns descriptions into type ids
// and definitions; WireDecoder walks them to match the writer's types with
// its own and to read values. Each record's description also carries its
// compiled encoding (value_codec.h), with which WireEncoder writes values
// and WireDecoder reads a record whose fields match the writer's. Member
// types map to wire kinds as follows: bool, signed and unsigned integers of
// every width, float and double, std::complex, record::Bytes (a byte list),
// std::string (text), a record (a class with a field list, its own or
// CLOUDFUNCTION_FIELDS_OF), std::shared_ptr or std::unique_ptr to any of
// these (a reference: absent is left out) and std::vector of any of these
// (a list). A record may not contain itself, directly or through references
// or lists.
//
// A record's name in its definition is its class name, or its
// `static constexpr std::string_view kWireName` when it declares one.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/kind.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/wire/value_codec.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire::schema {

enum class Kind : uint8_t {
  Bool,
  Int,
  Uint,
  Float,
  Complex,
  Bytes,
  String,
  Record,
  Reference,
  List
};

struct Type;

struct Field {
  std::string_view name;
  const Type* type;
  void* (*at)(void* record);
  bool exported;  // the name begins with an upper-case letter
};

// What the wire needs to know about one C++ type. The operations work on a
// pointer to a value of the type; only those of its kind are set.
struct Type {
  Kind kind = Kind::Bool;
  // Name in a definition: a record's name, a list's printed form; empty for
  // references and kinds with predefined ids.
  std::string name;
  // As failure texts print it: "int32", "string", "[]uint8",
  // "messages.InvokeRequest", "*messages.InvokeResponse_Error",
  // "[]*messages.InvokeResponse_Error_StackFrame".
  std::string printed;
  std::string bareName;  // a record's class name alone: "InvokeRequest"

  // Int, Uint, Float, Complex: the value stored narrowed, within the range.
  int64_t minInt = 0, maxInt = 0;
  uint64_t maxUint = 0;
  bool single = false;  // float or complex of 32-bit parts
  void (*storeInt)(void*, int64_t) = nullptr;
  void (*storeUint)(void*, uint64_t) = nullptr;
  void (*storeComplex)(void*, std::complex<double>) = nullptr;

  // Record.
  std::vector<Field> fields;
  // The value's encoding (codec::Size and codec::Put).
  bool (*encodedSize)(const void*, std::size_t& n) = nullptr;  // adds to n
  char* (*encodeInto)(char* at, const void*) = nullptr;
  // A value whose wire type has these same fields, read by the compiled
  // walk (codec::ReadRecord).
  errors::Error (*readFields)(void* record, Input& in, int64_t after) = nullptr;

  // Reference: what it refers to. List: the element type.
  const Type* elem = nullptr;
  void* (*ensure)(void*) = nullptr;  // makes the referent when absent
  void (*clear)(void*) = nullptr;
  void* (*append)(void*) = nullptr;  // a new empty element at the end
};

// Follows references down to the type they refer to.
inline const Type& Target(const Type& t) {
  const Type* at = &t;
  while (at->kind == Kind::Reference) at = at->elem;
  return *at;
}

template <class T>
const Type& Of();

namespace detail {

// From the demangled name of a record class: the class name alone, and the
// last namespace around it ("main" when there is none).
std::string BareName(const std::type_info& type);
std::string Package(const std::type_info& type);
bool IsExported(std::string_view name);

// The same two names taken at compile time from the compiler's spelling of
// T in a function signature, so that a record's description costs no
// demangling (and none of its allocations) when a process first uses it,
// on the way to its first answer. A type whose spelling may not be the
// demangler's (one declared inside a function or a lambda) is marked not
// plain and takes the names above.
template <class T>
constexpr std::string_view spelledName() {
#if defined(__clang__)
  constexpr std::string_view pretty = __PRETTY_FUNCTION__;  // "... [T = ns::Rec]"
  constexpr std::string_view open = "[T = ";
#elif defined(__GNUC__)
  constexpr std::string_view pretty = __PRETTY_FUNCTION__;  // "... [with T = ns::Rec; ...]"
  constexpr std::string_view open = "[with T = ";
#else
  constexpr std::string_view pretty = "";
  constexpr std::string_view open = "";
#endif
  const std::size_t begin = pretty.find(open);
  if (open.empty() || begin == std::string_view::npos) return {};
  std::size_t end = begin + open.size();
  int depth = 0;
  for (; end < pretty.size(); ++end) {
    const char c = pretty[end];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && (c == ';' || c == ']')) break;
  }
  return pretty.substr(begin + open.size(), end - begin - open.size());
}

// The spelled name without template arguments and anonymous namespaces.
template <std::size_t N>
struct PlainName {
  char text[N + 1] = {};
  std::size_t size = 0;
  bool plain = true;  // false: a spelling the demangler does not share
  constexpr std::string_view view() const { return {text, size}; }
};

template <class T>
constexpr auto plainNameOf() {
  constexpr std::string_view spelled = spelledName<T>();
  PlainName<spelled.size()> out;
  int depth = 0;
  for (char c : spelled) {
    if (c == '<') ++depth;
    if (depth == 0) out.text[out.size++] = c;
    if (c == '>') --depth;
  }
  // The anonymous namespaces are taken out as the demangled name's are.
  for (std::string_view anonymous :
       {std::string_view("(anonymous namespace)::"), std::string_view("{anonymous}::")}) {
    for (std::size_t at; (at = out.view().find(anonymous)) != std::string_view::npos;) {
      for (std::size_t i = at; i + anonymous.size() < out.size + 1; ++i)
        out.text[i] = out.text[i + anonymous.size()];
      out.size -= anonymous.size();
    }
  }
  // What is left of a type inside a function or a lambda, or of an unnamed
  // one, is spelled unlike the demangled name. Clang spells a class inside
  // a function by its name alone, as if it were at global scope: a name
  // without a scope takes the demangled names there.
  out.plain = out.size > 0;
  for (char c : out.view())
    if (c == '(' || c == '{' || c == ' ') out.plain = false;
#if defined(__clang__)
  if (out.view().find("::") == std::string_view::npos) out.plain = false;
#endif
  return out;
}

template <class T>
inline constexpr auto kPlainName = plainNameOf<T>();

constexpr std::string_view bareOf(std::string_view name) {
  const std::size_t colon = name.rfind("::");
  return colon == std::string_view::npos ? name : name.substr(colon + 2);
}

constexpr std::string_view packageOf(std::string_view name) {
  const std::size_t last = name.rfind("::");
  if (last == std::string_view::npos) return "main";
  const std::size_t before = name.rfind("::", last == 0 ? 0 : last - 1);
  const std::size_t begin = (before == std::string_view::npos || before >= last) ? 0 : before + 2;
  return name.substr(begin, last - begin);
}

using codec::ComplexOf;
using codec::ReferenceTo;
using codec::VectorOf;

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class R, std::size_t I>
void* fieldAt(void* r) {
  constexpr auto f = std::get<I>(record::fieldsOf<R>());
  return &(static_cast<R*>(r)->*f.member);
}

template <class R, std::size_t... I>
std::vector<Field> recordFields(std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto all = record::fieldsOf<R>();
  std::vector<Field> out;
  (out.push_back(Field{std::get<I>(all).name,
                       &Of<typename std::remove_cvref_t<decltype(std::get<I>(all))>::MemberType>(),
                       &fieldAt<R, I>, IsExported(std::get<I>(all).name)}),
   ...);
  return out;
}

template <class T>
Type build() {
  Type t;
  if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::Bool;
    t.printed = "bool";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    t.kind = Kind::Int;
    t.printed = errors::kindWord(errors::kindOf<T>());
    t.minInt = std::numeric_limits<T>::min();
    t.maxInt = std::numeric_limits<T>::max();
    t.storeInt = [](void* v, int64_t x) { *static_cast<T*>(v) = static_cast<T>(x); };
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    t.kind = Kind::Uint;
    t.printed = errors::kindWord(errors::kindOf<T>());
    t.maxUint = std::numeric_limits<T>::max();
    t.storeUint = [](void* v, uint64_t x) { *static_cast<T*>(v) = static_cast<T>(x); };
  } else if constexpr (std::is_floating_point_v<T>) {
    t.kind = Kind::Float;
    t.single = sizeof(T) == sizeof(float);
    t.printed = t.single ? "float32" : "float64";
    t.storeComplex = [](void* v, std::complex<double> x) {
      *static_cast<T*>(v) = static_cast<T>(x.real());
    };
  } else if constexpr (!std::is_void_v<typename ComplexOf<T>::type>) {
    using E = typename ComplexOf<T>::type;
    t.kind = Kind::Complex;
    t.single = sizeof(E) == sizeof(float);
    t.printed = t.single ? "complex64" : "complex128";
    t.storeComplex = [](void* v, std::complex<double> x) {
      *static_cast<T*>(v) = T(static_cast<E>(x.real()), static_cast<E>(x.imag()));
    };
  } else if constexpr (std::is_same_v<T, std::string>) {
    t.kind = Kind::String;
    t.printed = "string";
  } else if constexpr (std::is_same_v<T, record::Bytes>) {
    t.kind = Kind::Bytes;
    t.printed = "[]uint8";
  } else if constexpr (record::Record<T>) {
    t.kind = Kind::Record;
    if constexpr (kPlainName<T>.plain) {
      t.bareName = bareOf(kPlainName<T>.view());
      t.printed.append(packageOf(kPlainName<T>.view())).append(".").append(t.bareName);
    } else {
      t.bareName = BareName(typeid(T));
      t.printed = Package(typeid(T)) + "." + t.bareName;
    }
    if constexpr (requires { T::kWireName; }) {
      t.name = std::string(T::kWireName);
    } else {
      t.name = t.bareName;
    }
    t.fields = recordFields<T>(std::make_index_sequence<record::fieldCount<T>()>());
    t.encodedSize = [](const void* v, std::size_t& n) {
      return codec::Size(*static_cast<const T*>(v), n);
    };
    t.encodeInto = [](char* at, const void* v) {
      return codec::Put(at, *static_cast<const T*>(v));
    };
    t.readFields = &codec::ReadRecord<T>;
  } else if constexpr (!std::is_void_v<typename ReferenceTo<T>::type>) {
    using E = typename ReferenceTo<T>::type;
    t.kind = Kind::Reference;
    t.elem = &Of<E>();
    t.printed = "*" + t.elem->printed;
    t.ensure = &ReferenceTo<T>::ensure;
  } else if constexpr (!std::is_void_v<typename VectorOf<T>::type>) {
    using E = typename VectorOf<T>::type;
    t.kind = Kind::List;
    t.elem = &Of<E>();
    t.printed = "[]" + t.elem->printed;
    t.name = t.printed;
    t.clear = [](void* v) { static_cast<T*>(v)->clear(); };
    t.append = [](void* v) -> void* { return &static_cast<T*>(v)->emplace_back(); };
  } else {
    static_assert(kAlwaysFalse<T>, "this type cannot travel on the wire");
  }
  return t;
}

}  // namespace detail

template <class T>
const Type& Of() {
  static const Type type = detail::build<std::remove_cv_t<T>>();
  return type;
}

}  // namespace cloudfunction::wire::schema
