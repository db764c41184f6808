// Reading a validated document into a C++ value: the dispatch on the
// target's type. Included by json.h; use json::Unmarshal.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cloudfunction/json/decoder.h"
#include "cloudfunction/json/flat_object.h"
#include "cloudfunction/json/type_text.h"
#include "cloudfunction/record/record.h"

namespace cloudfunction::json::detail {

// Reads a number literal into a float target; false when it is out of range.
bool parseFloat(std::string_view literal, double& out);
bool parseFloat(std::string_view literal, float& out);
// Decodes standard Base64 with padding (line breaks ignored); an error names
// the first offending input byte.
errors::Error decodeBase64(std::string_view text, record::Bytes& out);

template <class T>
void decodeValue(Decoder& d, T& v);

// The per-record table that maps JSON keys to field decoders, built once at
// compile time from the field list. Fields marked kJsonSkip are not in it.
template <record::Record R>
struct RecordDecoder {
  static constexpr auto kFields = record::fieldsOf<R>();
  static constexpr size_t kAll = std::tuple_size_v<decltype(kFields)>;

  using DecodeFn = void (*)(Decoder&, R&);
  using AssignTextFn = void (*)(R&, std::string_view);
  struct Entry {
    std::string_view key;
    DecodeFn decode;
    // For a std::string field: sets it to a plain string's text. Null for
    // any other field.
    AssignTextFn assignText;
  };

  template <size_t I>
  static void decodeField(Decoder& d, R& r) {
    decodeValue(d, std::get<I>(kFields).of(r));
  }

  template <size_t I>
  static void assignTextField(R& r, std::string_view text) {
    std::string& field = std::get<I>(kFields).of(r);
    field.clear();  // then append: std::string's assign costs more
    field.append(text.data(), text.size());
  }

  template <size_t I>
  static constexpr AssignTextFn assignTextFor() {
    using Member = std::remove_cvref_t<decltype(std::get<I>(kFields).of(std::declval<R&>()))>;
    if constexpr (std::is_same_v<Member, std::string>)
      return &assignTextField<I>;
    else
      return nullptr;
  }

  static constexpr size_t countReadable() {
    return std::apply(
        [](const auto&... f) { return (size_t{0} + ... + !f.has(record::kJsonSkip)); }, kFields);
  }
  static constexpr size_t kCount = countReadable();

  template <size_t... I>
  static constexpr std::array<Entry, kCount> makeEntries(std::index_sequence<I...>) {
    std::array<Entry, kCount> entries{};
    size_t n = 0;
    ((std::get<I>(kFields).has(record::kJsonSkip)
          ? void()
          : void(entries[n++] =
                     Entry{std::get<I>(kFields).key(), &decodeField<I>, assignTextFor<I>()})),
     ...);
    return entries;
  }
  static constexpr std::array<Entry, kCount> kEntries =
      makeEntries(std::make_index_sequence<kAll>{});

  // The entry whose key is exactly key, or null. Unrolled over the entries,
  // so that each comparison has its key's length as a constant and compiles
  // to a few loads and compares rather than a call.
  template <size_t... I>
  static const Entry* matchExact(std::string_view key, std::index_sequence<I...>) {
    const Entry* found = nullptr;
    static_cast<void>(
        ((key.size() == kEntries[I].key.size() &&
          std::memcmp(key.data(), kEntries[I].key.data(), kEntries[I].key.size()) == 0 &&
          (found = &kEntries[I], true)) ||
         ...));
    return found;
  }

  // The field a key names: an exact match first, else the first field whose
  // key is equal under case folding.
  static const Entry* match(std::string_view key) {
    if (const Entry* e = matchExact(key, std::make_index_sequence<kCount>{})) return e;
    for (const Entry& e : kEntries)
      if (equalFold(e.key, key)) return &e;
    return nullptr;
  }

  static void decode(Decoder& d, R& r) {
    if (!d.enterObject()) return;
    do {
      std::string_view key = d.readKey();
      if (const Entry* e = match(key)) {
        Decoder::FieldScope scope(d, &bareName<R>, e->key);
        e->decode(d, r);
      } else {
        d.skipValue();
      }
    } while (d.nextMember());
  }

  // Fills r from a document that scanFlatObject accepted as object, just as
  // decode does from the decoder: members in document order, the first
  // mismatch returned. A std::string field takes its text as it stands; any
  // other field reads its string through a decoder.
  static errors::Error decodeFlat(std::string_view data, const FlatObject& object, R& r) {
    errors::Error first;
    for (size_t i = 0; i < object.count; ++i) {
      const FlatMember& m = object.members[i];
      const Entry* e = match({data.data() + m.keyQuote + 1, m.keyLength});
      if (e == nullptr) continue;
      if (e->assignText != nullptr) {
        e->assignText(r, {data.data() + m.valueQuote + 1, m.valueLength});
        continue;
      }
      Decoder d(data);
      d.moveTo(m.valueQuote);
      {
        Decoder::FieldScope scope(d, &bareName<R>, e->key);
        e->decode(d, r);
      }
      if (errors::Error err = d.takeError(); err && !first) first = std::move(err);
    }
    return first;
  }
};

// Integers and enumerations (read as their underlying integer).
template <class T>
void decodeInteger(Decoder& d, T& v) {
  std::string_view literal = d.readNumber();
  using Integer = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                              std::type_identity<T>>::type;
  using Parsed = std::conditional_t<std::is_same_v<Integer, char>, signed char, Integer>;
  Parsed x{};
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), x);
  if (ec == std::errc() && end == literal.data() + literal.size())
    v = static_cast<T>(x);
  else
    d.numberMismatch(literal, &typeText<T>);
}

template <class T>
void decodeFloat(Decoder& d, T& v) {
  std::string_view literal = d.readNumber();
  using Parsed = std::conditional_t<std::is_same_v<T, float>, float, double>;
  Parsed x;
  if (parseFloat(literal, x))
    v = static_cast<T>(x);
  else
    d.numberMismatch(literal, &typeText<T>);
}

inline bool startsNumber(unsigned char c) { return c == '-' || (c >= '0' && c <= '9'); }

template <class T>
void decodeValue(Decoder& d, T& v) {
  const unsigned char c = d.peek();
  if constexpr (std::is_same_v<T, std::string>) {
    if (c == '"')
      d.readString(v);
    else if (c == 'n')
      d.skipNull();
    else
      d.mismatch(&typeText<T>);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c == 't' || c == 'f')
      v = d.readBool();
    else if (c == 'n')
      d.skipNull();
    else
      d.mismatch(&typeText<T>);
  } else if constexpr (kIsInteger<T> || kIsFloat<T> || std::is_enum_v<T>) {
    if (startsNumber(c)) {
      if constexpr (!kIsFloat<T>)
        decodeInteger(d, v);
      else
        decodeFloat(d, v);
    } else if (c == 'n') {
      d.skipNull();
    } else {
      d.mismatch(&typeText<T>);
    }
  } else if constexpr (IsSequence<T>::value) {
    using E = typename IsSequence<T>::Element;
    if constexpr (std::is_same_v<T, record::Bytes>) {
      // Bytes are written as Base64 text; an array of numbers is read too.
      if (c == '"') {
        if (errors::Error e = decodeBase64(d.readStringView(), v)) d.fail(std::move(e));
        return;
      }
    }
    if (c == '[') {
      v.clear();
      if (!d.enterArray()) return;
      do {
        if constexpr (std::is_same_v<E, bool>) {
          bool element = false;  // std::vector<bool> has no element to read into
          decodeValue(d, element);
          v.push_back(element);
        } else {
          decodeValue(d, v.emplace_back());
        }
      } while (d.nextElement());
    } else if (c == 'n') {
      d.skipNull();
      v.clear();
    } else {
      d.mismatch(&typeText<T>);
    }
  } else if constexpr (IsSet<T>::value) {
    // Set elements are constant once inserted: each is read, then moved in.
    if (c == '[') {
      v.clear();
      if (!d.enterArray()) return;
      do {
        typename IsSet<T>::Element element{};
        decodeValue(d, element);
        v.insert(std::move(element));
      } while (d.nextElement());
    } else if (c == 'n') {
      d.skipNull();
      v.clear();
    } else {
      d.mismatch(&typeText<T>);
    }
  } else if constexpr (IsFixedArray<T>::value) {
    // Filled from the start: elements past its length are skipped, and the
    // ones the JSON array lacks are zero. Like a record, null leaves it
    // unchanged.
    using E = typename IsFixedArray<T>::Element;
    if (c == '[') {
      for (E& element : v) element = E{};
      if (!d.enterArray()) return;
      std::size_t i = 0;
      do {
        if (i < v.size())
          decodeValue(d, v[i++]);
        else
          d.skipValue();
      } while (d.nextElement());
    } else if (c == 'n') {
      d.skipNull();
    } else {
      d.mismatch(&typeText<T>);
    }
  } else if constexpr (IsTextMap<T>::value) {
    using V = typename IsTextMap<T>::Value;
    if (c == '{') {
      if (!d.enterObject()) return;
      do {
        std::string key(d.readKey());
        V element{};
        decodeValue(d, element);
        v.insert_or_assign(std::move(key), std::move(element));
      } while (d.nextMember());
    } else if (c == 'n') {
      d.skipNull();
      v.clear();
    } else {
      d.mismatch(&typeText<T>);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      d.skipNull();
      v.reset();
    } else {
      if (!v.has_value()) v.emplace();
      decodeValue(d, *v);
    }
  } else if constexpr (IsSmartPointer<T>::value) {
    using E = typename IsSmartPointer<T>::Element;
    if (c == 'n') {
      d.skipNull();
      v.reset();
    } else if constexpr (std::is_const_v<E>) {
      // A shared constant cannot be changed in place: fill a fresh copy.
      auto fresh = v ? std::make_unique<std::remove_const_t<E>>(*v)
                     : std::make_unique<std::remove_const_t<E>>();
      decodeValue(d, *fresh);
      v = std::move(fresh);
    } else {
      if (!v) {
        if constexpr (std::is_same_v<T, std::unique_ptr<E>>)
          v = std::make_unique<E>();
        else
          v = std::make_shared<E>();
      }
      decodeValue(d, *v);
    }
  } else if constexpr (record::Record<T>) {
    if (c == '{')
      RecordDecoder<T>::decode(d, v);
    else if (c == 'n')
      d.skipNull();
    else
      d.mismatch(&typeText<T>);
  } else {
    // A type that JSON cannot fill: null leaves it alone, anything else is
    // a mismatch.
    if (c == 'n')
      d.skipNull();
    else
      d.mismatch(&typeText<T>);
  }
}

}  // namespace cloudfunction::json::detail
