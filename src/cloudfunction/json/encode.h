// Writing a C++ value as JSON: the dispatch on the value's type. Included
// by json.h; use json::Marshal.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/json/type_text.h"
#include "cloudfunction/record/record.h"

namespace cloudfunction::json::detail {

// The writer's output when it is a reply payload: the bytes are written in
// place, so a large reply is not copied again into a record::Bytes. It has
// the calls of std::string that the writer makes.
class ByteOutput {
 public:
  explicit ByteOutput(record::Bytes& bytes) : bytes_(bytes) {}
  void push_back(char c) { bytes_.push_back(static_cast<uint8_t>(c)); }
  void append(const char* p, size_t n) {
    // As bytes of the vector's own type: one block move.
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  void append(const char* first, const char* last) {
    append(first, static_cast<size_t>(last - first));
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* s) { append(std::string_view(s)); }
  size_t size() const { return bytes_.size(); }
  // Grows geometrically like std::string, so that many reservations a
  // little larger than the last do not each move the bytes; a reservation
  // twice the capacity or more is exact.
  void reserve(size_t n) {
    if (n > bytes_.capacity()) bytes_.reserve(std::max(n, 2 * bytes_.capacity()));
  }
  // Exactly n, for output whose final size is known.
  void reserveExact(size_t n) { bytes_.reserve(n); }
  void resize(size_t n) { bytes_.resize(n); }
  char* data() { return reinterpret_cast<char*>(bytes_.data()); }
  void clear() { bytes_.clear(); }

 private:
  record::Bytes& bytes_;
};

// Appends s as a JSON string, quotes included. Invalid UTF-8 is written as
// \ufffd, one per bad byte.
void appendString(std::string& out, std::string_view s);
void appendString(ByteOutput& out, std::string_view s);
// The same, a byte at a time: the reference the tests hold appendString to.
void appendStringScalar(std::string& out, std::string_view s);
// Appends a finite float in its shortest round-trip form.
void appendFloat(std::string& out, double v);
void appendFloat(std::string& out, float v);
void appendFloat(ByteOutput& out, double v);
void appendFloat(ByteOutput& out, float v);
// Appends bytes as a JSON string of their standard Base64 form with padding.
void appendBase64(std::string& out, const record::Bytes& bytes);
void appendBase64(ByteOutput& out, const record::Bytes& bytes);

errors::Error unsupportedType(const std::string& type);
errors::Error unsupportedValue(double v);
errors::Error tooDeep();

// Arrays and objects nested beyond this are refused, so a deep or cyclic
// structure (shared_ptr cycles) cannot overflow the stack.
inline constexpr int kMaxWriteDepth = 10000;

// Out is std::string or ByteOutput.
template <class Out>
class Encoder {
 public:
  explicit Encoder(Out& out) : out_(out) {}
  Out& out_;
  errors::Error error_;
  int depth_ = 0;

  bool fail(errors::Error e) {
    error_ = std::move(e);
    return false;
  }
  // Counts one level of nesting for the lifetime of the scope.
  class Nest {
   public:
    explicit Nest(Encoder& e) : e_(e) { ++e_.depth_; }
    ~Nest() { --e_.depth_; }
    bool tooDeep() const { return e_.depth_ > kMaxWriteDepth; }

   private:
    Encoder& e_;
  };
};

template <class T, class Out>
bool encodeValue(Encoder<Out>& e, const T& v);

// Whether a value counts as empty for fields marked kJsonOmitEmpty: false,
// zero, empty text, an empty list, set or map, a std::array of length zero,
// an absent reference. Records are never empty.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (kIsInteger<T> || kIsFloat<T> || std::is_enum_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                     kIsGrowable<T>)
    return v.empty();
  else if constexpr (IsFixedArray<T>::value)
    return IsFixedArray<T>::kLength == 0;
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (IsSmartPointer<T>::value || std::is_pointer_v<T>)
    return v == nullptr;
  else
    return false;
}

template <record::Record R>
struct RecordEncoder {
  static constexpr auto kFields = record::fieldsOf<R>();
  static constexpr size_t kAll = std::tuple_size_v<decltype(kFields)>;
  using Prefixes = std::array<std::string, kAll>;

  template <size_t... I>
  static Prefixes makePrefixes(std::index_sequence<I...>) {
    Prefixes p;
    ((appendString(p[I], std::get<I>(kFields).key()), p[I].push_back(':')), ...);
    return p;
  }

  // '"key":' for each field, escaped once.
  static const Prefixes& prefixes() {
    static const Prefixes made = makePrefixes(std::make_index_sequence<kAll>{});
    return made;
  }

  // Writes field I unless it is skipped or omitted; false on error.
  template <size_t I, class Out>
  static bool encodeField(Encoder<Out>& e, const R& r, bool& first) {
    constexpr auto f = std::get<I>(kFields);
    if constexpr (f.has(record::kJsonSkip)) {
      return true;
    } else {
      const auto& value = f.of(r);
      if constexpr (f.has(record::kJsonOmitEmpty))
        if (isEmptyValue(value)) return true;
      if (!first) e.out_.push_back(',');
      first = false;
      e.out_.append(prefixes()[I]);
      return encodeValue(e, value);
    }
  }

  template <class Out, size_t... I>
  static bool encodeFields(Encoder<Out>& e, const R& r, std::index_sequence<I...>) {
    bool first = true;
    return (encodeField<I, Out>(e, r, first) && ...);
  }

  template <class Out>
  static bool encode(Encoder<Out>& e, const R& r) {
    e.out_.push_back('{');
    if (!encodeFields(e, r, std::make_index_sequence<kAll>{})) return false;
    e.out_.push_back('}');
    return true;
  }
};

// Writes the elements of a list, set or std::array as a JSON array, in
// their iteration order.
template <class E, class Out, class C>
bool encodeElements(Encoder<Out>& e, const C& elements) {
  typename Encoder<Out>::Nest nest(e);
  if (nest.tooDeep()) return e.fail(tooDeep());
  Out& out = e.out_;
  out.push_back('[');
  bool first = true;
  for (const auto& element : elements) {
    if (!first) out.push_back(',');
    first = false;
    // std::vector<bool> iterates proxies; the cast reads them as bool.
    if (!encodeValue(e, static_cast<const E&>(element))) return false;
  }
  out.push_back(']');
  return true;
}

// The element types an unordered set is sorted by when written: those
// whose < is a total order on the values JSON tells apart. Any other
// element (a record, a reference, a container) sorts by its JSON text.
template <class E>
inline constexpr bool kSortsByValue = std::is_same_v<E, std::string> || std::is_same_v<E, bool> ||
                                      kIsInteger<E> || kIsFloat<E> || std::is_enum_v<E>;

// A strict weak order for the sort even with NaN among floats (placed last;
// writing then fails on it anyway).
template <class E>
bool valueLess(const E& a, const E& b) {
  if constexpr (kIsFloat<E>) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  }
  return a < b;
}

// An unordered set, sorted so that equal sets are written alike whatever
// their hash order: by value when kSortsByValue, otherwise by each
// element's JSON text.
template <class Out, class S>
bool encodeUnorderedSet(Encoder<Out>& e, const S& set) {
  using E = typename IsSet<S>::Element;
  if constexpr (kSortsByValue<E>) {
    std::vector<const E*> sorted;
    sorted.reserve(set.size());
    for (const E& element : set) sorted.push_back(&element);
    std::sort(sorted.begin(), sorted.end(),
              [](const E* a, const E* b) { return valueLess(*a, *b); });
    typename Encoder<Out>::Nest nest(e);
    if (nest.tooDeep()) return e.fail(tooDeep());
    e.out_.push_back('[');
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) e.out_.push_back(',');
      if (!encodeValue(e, *sorted[i])) return false;
    }
    e.out_.push_back(']');
  } else {
    typename Encoder<Out>::Nest nest(e);
    if (nest.tooDeep()) return e.fail(tooDeep());
    // Each element is written on its own, at the same depth, then sorted.
    std::vector<std::string> texts;
    texts.reserve(set.size());
    for (const E& element : set) {
      std::string text;
      Encoder<std::string> one(text);
      one.depth_ = e.depth_;
      if (!encodeValue(one, element)) return e.fail(std::move(one.error_));
      texts.push_back(std::move(text));
    }
    std::sort(texts.begin(), texts.end());
    e.out_.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) e.out_.push_back(',');
      e.out_.append(texts[i]);
    }
    e.out_.push_back(']');
  }
  return true;
}

// A map with text keys as a JSON object, keys in ascending byte order:
// std::map's own order, or the entries sorted first.
template <class Out, class M>
bool encodeTextMap(Encoder<Out>& e, const M& map) {
  typename Encoder<Out>::Nest nest(e);
  if (nest.tooDeep()) return e.fail(tooDeep());
  auto member = [&e, first = true](const auto& entry) mutable {
    if (!first) e.out_.push_back(',');
    first = false;
    appendString(e.out_, entry.first);
    e.out_.push_back(':');
    return encodeValue(e, entry.second);
  };
  e.out_.push_back('{');
  if constexpr (IsTextMap<M>::kByteOrder) {
    for (const auto& entry : map)
      if (!member(entry)) return false;
  } else {
    using Entry = typename M::value_type;
    std::vector<const Entry*> sorted;
    sorted.reserve(map.size());
    for (const Entry& entry : map) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry* a, const Entry* b) { return a->first < b->first; });
    for (const Entry* entry : sorted)
      if (!member(*entry)) return false;
  }
  e.out_.push_back('}');
  return true;
}

template <class Out, class T>
void appendInteger(Out& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

template <class T, class Out>
bool encodeValue(Encoder<Out>& e, const T& v) {
  Out& out = e.out_;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr)
      out.append("null");
    else
      appendString(out, v);
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    appendString(out, std::string_view(v));  // a string literal
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>) {
    out.append("null");
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (kIsInteger<T>) {
    using Printed = std::conditional_t<std::is_same_v<T, char>, signed char, T>;
    appendInteger(out, static_cast<Printed>(v));
  } else if constexpr (std::is_enum_v<T>) {
    return encodeValue(e, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (kIsFloat<T>) {
    // A long double is written at double width; past its range it is an
    // infinity there, refused like one.
    using Written = std::conditional_t<std::is_same_v<T, float>, float, double>;
    const auto w = static_cast<Written>(v);
    if (!std::isfinite(w)) return e.fail(unsupportedValue(static_cast<double>(w)));
    appendFloat(out, w);
  } else if constexpr (std::is_same_v<T, record::Bytes>) {
    appendBase64(out, v);
  } else if constexpr (IsSequence<T>::value) {
    return encodeElements<typename IsSequence<T>::Element>(e, v);
  } else if constexpr (IsFixedArray<T>::value) {
    return encodeElements<typename IsFixedArray<T>::Element>(e, v);
  } else if constexpr (IsSet<T>::value) {
    if constexpr (IsSet<T>::kOrdered)
      return encodeElements<typename IsSet<T>::Element>(e, v);
    else
      return encodeUnorderedSet(e, v);
  } else if constexpr (IsTextMap<T>::value) {
    return encodeTextMap(e, v);
  } else if constexpr (IsOptional<T>::value || IsSmartPointer<T>::value ||
                       (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>> &&
                        !std::is_void_v<std::remove_pointer_t<T>>)) {
    if (!v)
      out.append("null");
    else
      return encodeValue(e, *v);
  } else if constexpr (record::Record<T>) {
    typename Encoder<Out>::Nest nest(e);
    if (nest.tooDeep()) return e.fail(tooDeep());
    return RecordEncoder<T>::encode(e, v);
  } else {
    return e.fail(unsupportedType(typeText<T>()));
  }
  return true;
}

}  // namespace cloudfunction::json::detail
