// Field lists for records.
//
// A record is a plain struct that lists its fields once, in declaration
// order, in a static member function `Fields()`:
//
//   struct DefineEvent {
//     std::string Key1;
//     std::string Key2;
//     static constexpr auto Fields() {
//       return record::fields(record::field("Key1", &DefineEvent::Key1).Json("key1"),
//                             record::field("Key2", &DefineEvent::Key2).Json("key2"));
//     }
//   };
//
// The one list serves every consumer that walks a record: the text
// formatter ("%v"), the JSON reader and writer (keys, skip and
// omit-when-empty markers) and the wire encoding (field names and kinds).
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

// A record is a class type with a static field list.
template <class T>
concept Record = std::is_class_v<T> && requires {
  T::Fields();
};

template <Record T>
constexpr std::size_t fieldCount() {
  return std::tuple_size_v<decltype(T::Fields())>;
}

// Calls f(field) for each field of T, in declaration order.
template <Record T, class F>
constexpr void forEachField(F&& f) {
  std::apply([&](const auto&... each) { (f(each), ...); }, T::Fields());
}

// Calls f(field) for each field of T in order until f returns true; returns
// whether one did.
template <Record T, class F>
constexpr bool anyField(F&& f) {
  return std::apply([&](const auto&... each) { return (f(each) || ...); }, T::Fields());
}

}  // namespace cloudfunction::record
