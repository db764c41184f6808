// Field lists for records.
//
// A record is a plain struct that lists its fields once, in declaration
// order. Most records name each member once and let its own name be the
// field's name and JSON key:
//
//   struct Order {
//     std::string id;
//     std::vector<Line> lines;
//     CLOUDFUNCTION_FIELDS(Order, id, lines)
//   };
//
// A record whose keys differ from its members' names, or that marks a field
// to leave out, writes the list out in a static member function `Fields()`;
// CLOUDFUNCTION_FIELD(Type, member) is one field named after its member:
//
//   struct DefineEvent {
//     std::string Key1;
//     std::string Key2;
//     static constexpr auto Fields() {
//       return record::fields(record::field("Key1", &DefineEvent::Key1).Json("key1"),
//                             CLOUDFUNCTION_FIELD(DefineEvent, Key2).OmitEmpty());
//     }
//   };
//
// A type that cannot be changed gets its list at global scope:
//
//   CLOUDFUNCTION_FIELDS_OF(other::Point, x, y);
//
// The one list serves every consumer that walks a record: the text
// formatter ("%v"), the JSON reader and writer (keys, skip and
// omit-when-empty markers) and the wire encoding (field names and kinds).
// Consumers reach it through fieldsOf<T>().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace cloudfunction::record {

// A list of bytes: travels as a byte list on the wire and as Base64 text in
// JSON, where text (std::string) travels as text.
using Bytes = std::vector<std::uint8_t>;

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kJsonSkip = 1u << 0,       // never read from or written to JSON
  kJsonOmitEmpty = 1u << 1,  // left out of written JSON when empty
};

template <class R, class M>
struct Field {
  using RecordType = R;
  using MemberType = M;

  std::string_view name;       // the field's own name: wire name, default JSON key
  M R::*member;                // where the value lives
  std::string_view jsonKey{};  // the declared JSON key; empty when none is declared
  unsigned flags = kNoFlags;

  // The key this field has in JSON: the declared key, or else the name.
  constexpr std::string_view key() const { return jsonKey.empty() ? name : jsonKey; }
  constexpr bool has(FieldFlags f) const { return (flags & f) != 0; }

  constexpr Field Json(std::string_view key) const {
    Field copy = *this;
    copy.jsonKey = key;
    return copy;
  }
  constexpr Field OmitEmpty() const {
    Field copy = *this;
    copy.flags |= kJsonOmitEmpty;
    return copy;
  }
  constexpr Field JsonSkip() const {
    Field copy = *this;
    copy.flags |= kJsonSkip;
    return copy;
  }

  constexpr M& of(R& r) const { return r.*member; }
  constexpr const M& of(const R& r) const { return r.*member; }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return Field<R, M>{name, member};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return std::tuple<F...>(f...);
}

// The field list of a type declared elsewhere: CLOUDFUNCTION_FIELDS_OF
// specialises it with a static Fields().
template <class T>
struct FieldList {};

template <class T>
concept HasOwnFields = std::is_class_v<T> && requires {
  T::Fields();
};
template <class T>
concept HasFieldListOf = std::is_class_v<T> && requires {
  FieldList<T>::Fields();
};

// A record is a class type with a static field list, its own or given by
// CLOUDFUNCTION_FIELDS_OF.
template <class T>
concept Record = HasOwnFields<T> || HasFieldListOf<T>;

// The field list of T.
template <Record T>
constexpr auto fieldsOf() {
  if constexpr (HasOwnFields<T>) {
    return T::Fields();
  } else {
    return FieldList<T>::Fields();
  }
}

template <Record T>
constexpr std::size_t fieldCount() {
  return std::tuple_size_v<decltype(fieldsOf<T>())>;
}

// Calls f(field) for each field of T, in declaration order.
template <Record T, class F>
constexpr void forEachField(F&& f) {
  std::apply([&](const auto&... each) { (f(each), ...); }, fieldsOf<T>());
}

// Calls f(field) for each field of T in order until f returns true; returns
// whether one did.
template <Record T, class F>
constexpr bool anyField(F&& f) {
  return std::apply([&](const auto&... each) { return (f(each) || ...); }, fieldsOf<T>());
}

}  // namespace cloudfunction::record

// One field named after its member: the member's own name is the field's
// name and JSON key, so the two cannot drift apart.
#define CLOUDFUNCTION_FIELD(Type, member) ::cloudfunction::record::field(#member, &Type::member)

// CLOUDFUNCTION_FIELDS(Type, member, ...) inside a record: its field list,
// each member named once. Up to 256 members.
#define CLOUDFUNCTION_FIELDS(Type, ...)                                                   \
  static constexpr auto Fields() {                                                        \
    return ::cloudfunction::record::fields(CLOUDFUNCTION_RECORD_EACH(Type, __VA_ARGS__)); \
  }

// CLOUDFUNCTION_FIELDS_OF(Type, member, ...) at global scope: the field list
// of a type that cannot be changed (a type of another library). Type may be
// qualified; a type whose name holds a comma needs an alias first.
#define CLOUDFUNCTION_FIELDS_OF(Type, ...)                                                  \
  template <>                                                                               \
  struct cloudfunction::record::FieldList<Type> {                                           \
    static constexpr auto Fields() {                                                        \
      return ::cloudfunction::record::fields(CLOUDFUNCTION_RECORD_EACH(Type, __VA_ARGS__)); \
    }                                                                                       \
  }

// CLOUDFUNCTION_FIELD for each member, separated by commas: a macro that
// names itself again through CLOUDFUNCTION_RECORD_AGAIN, rescanned 256 times.
#define CLOUDFUNCTION_RECORD_EACH(Type, ...) \
  __VA_OPT__(CLOUDFUNCTION_RECORD_EXPAND(CLOUDFUNCTION_RECORD_STEP(Type, __VA_ARGS__)))
#define CLOUDFUNCTION_RECORD_STEP(Type, member, ...) \
  CLOUDFUNCTION_FIELD(Type, member)                  \
  __VA_OPT__(, CLOUDFUNCTION_RECORD_AGAIN CLOUDFUNCTION_RECORD_PARENS(Type, __VA_ARGS__))
#define CLOUDFUNCTION_RECORD_AGAIN() CLOUDFUNCTION_RECORD_STEP
#define CLOUDFUNCTION_RECORD_PARENS ()
#define CLOUDFUNCTION_RECORD_EXPAND(...)                       \
  CLOUDFUNCTION_RECORD_EXPAND64(CLOUDFUNCTION_RECORD_EXPAND64( \
      CLOUDFUNCTION_RECORD_EXPAND64(CLOUDFUNCTION_RECORD_EXPAND64(__VA_ARGS__))))
#define CLOUDFUNCTION_RECORD_EXPAND64(...)                     \
  CLOUDFUNCTION_RECORD_EXPAND16(CLOUDFUNCTION_RECORD_EXPAND16( \
      CLOUDFUNCTION_RECORD_EXPAND16(CLOUDFUNCTION_RECORD_EXPAND16(__VA_ARGS__))))
#define CLOUDFUNCTION_RECORD_EXPAND16(...)                   \
  CLOUDFUNCTION_RECORD_EXPAND4(CLOUDFUNCTION_RECORD_EXPAND4( \
      CLOUDFUNCTION_RECORD_EXPAND4(CLOUDFUNCTION_RECORD_EXPAND4(__VA_ARGS__))))
#define CLOUDFUNCTION_RECORD_EXPAND4(...)                    \
  CLOUDFUNCTION_RECORD_EXPAND1(CLOUDFUNCTION_RECORD_EXPAND1( \
      CLOUDFUNCTION_RECORD_EXPAND1(CLOUDFUNCTION_RECORD_EXPAND1(__VA_ARGS__))))
#define CLOUDFUNCTION_RECORD_EXPAND1(...) __VA_ARGS__
