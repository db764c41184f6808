// The encoding of the values of one C++ type, compiled for that type from
// its kind and, for a record, from its field list (record.h): no walk over
// a description and no call per field.
//
// Does: Size and Put write a value as a record field or a list element
// carries it (Size counts its bytes, Put writes them); Empty tells whether
// a record leaves a field holding it out. ReadRecord reads a record value
// whose wire type has the record's own fields, in its order and of its
// kinds, at every depth (a plan the decoder calls direct, decode_plan.h):
// each field number goes straight to its member. wire_schema.h hands these
// out through each type's description; WireEncoder writes every value
// with them, the decoder reads with them where the plan allows.
// Owns: nothing.
// Assumes: T is a type that wire_schema.h describes; Put is given room of
// the size Size counted, for a value Size found encodable.
// Thread safety: plain functions.
// Failures: Size is false at an absent list element, the one value the
// encoding cannot carry. ReadRecord fails as the value reader does
// (value_reader.h): `value for "F" out of range`, "wire: bad string slice
// length: 0", "wire: bad []uint8 slice length: 0", a list longer than its
// message, and the walk's texts (record_fields.h); the fields read before
// a failure stay read.
#pragma once

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/wire/record_fields.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire::codec {

template <class T>
struct VectorOf {
  using type = void;
};
template <class E>
struct VectorOf<std::vector<E>> {
  using type = E;
};
template <class T>
struct ReferenceTo {
  using type = void;
};
// A pointer P to E: what it refers to, made when absent.
template <class P, class E>
struct PointerTo {
  using type = E;
  static void* ensure(void* v) {
    auto& p = *static_cast<P*>(v);
    if (!p) {
      if constexpr (std::is_same_v<P, std::shared_ptr<E>>) {
        p = std::make_shared<E>();
      } else {
        p = std::make_unique<E>();
      }
    }
    return p.get();
  }
};
template <class E>
struct ReferenceTo<std::shared_ptr<E>> : PointerTo<std::shared_ptr<E>, E> {};
template <class E>
struct ReferenceTo<std::unique_ptr<E>> : PointerTo<std::unique_ptr<E>, E> {};
template <class T>
struct ComplexOf {
  using type = void;
};
template <class E>
struct ComplexOf<std::complex<E>> {
  using type = E;
};

template <class T>
inline constexpr bool kIsList = !std::is_void_v<typename VectorOf<T>::type>;
template <class T>
inline constexpr bool kIsReference = !std::is_void_v<typename ReferenceTo<T>::type>;
template <class T>
inline constexpr bool kIsComplex = !std::is_void_v<typename ComplexOf<T>::type>;

// A float or complex number of 32-bit parts holds no finite value beyond
// FLT_MAX.
inline bool OutOfSingle(double x) { return std::isfinite(x) && std::fabs(x) > FLT_MAX; }

template <class T>
[[gnu::always_inline]] inline bool Empty(const T& v) {
  if constexpr (record::Record<T>) {
    return false;  // a record is always written
  } else if constexpr (kIsReference<T>) {
    // Absent at any level counts as absent.
    if (v == nullptr) return true;
    if constexpr (kIsReference<typename ReferenceTo<T>::type>) return Empty(*v);
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, record::Bytes> ||
                       kIsList<T>) {
    return v.empty();
  } else {
    return v == T();
  }
}

// Record fields are numbered from one; a value writes the step from the
// last field written to each field it holds, and 0 after the last.
template <class R>
bool SizeFields(const R& r, std::size_t& n);
template <class R>
char* PutFields(char* at, const R& r);

// Adds the bytes of v's encoding to n; false at an absent list element.
// Inline down to the records below (SizeFields, PutFields, ReadFields),
// which are each a function of their own.
template <class T>
[[gnu::always_inline]] inline bool Size(const T& v, std::size_t& n) {
  if constexpr (std::is_same_v<T, bool>) {
    n += 1;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    n += UintSize(IntToUint(static_cast<int64_t>(v)));
  } else if constexpr (std::is_integral_v<T>) {
    n += UintSize(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    n += UintSize(FloatToUint(static_cast<double>(v)));
  } else if constexpr (kIsComplex<T>) {
    n += UintSize(FloatToUint(static_cast<double>(v.real()))) +
         UintSize(FloatToUint(static_cast<double>(v.imag())));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, record::Bytes>) {
    n += UintSize(v.size()) + v.size();
  } else if constexpr (record::Record<T>) {
    return SizeFields(v, n);
  } else if constexpr (kIsReference<T>) {
    return v != nullptr && Size(*v, n);
  } else if constexpr (kIsList<T>) {
    n += UintSize(v.size());
    for (const auto& e : v) {
      if (!Size(e, n)) return false;
    }
  } else {
    static_assert(!sizeof(T), "this type cannot travel on the wire");
  }
  return true;
}

// Writes v's encoding at `at`; returns the byte after it.
template <class T>
[[gnu::always_inline]] inline char* Put(char* at, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    *at++ = v ? 1 : 0;
    return at;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return PutUint(at, IntToUint(static_cast<int64_t>(v)));
  } else if constexpr (std::is_integral_v<T>) {
    return PutUint(at, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return PutUint(at, FloatToUint(static_cast<double>(v)));
  } else if constexpr (kIsComplex<T>) {
    at = PutUint(at, FloatToUint(static_cast<double>(v.real())));
    return PutUint(at, FloatToUint(static_cast<double>(v.imag())));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, record::Bytes>) {
    at = PutUint(at, v.size());
    // An empty list's data may be null, which memcpy may not be given.
    if (!v.empty()) std::memcpy(at, v.data(), v.size());
    return at + v.size();
  } else if constexpr (record::Record<T>) {
    return PutFields(at, v);
  } else if constexpr (kIsReference<T>) {
    return Put(at, *v);
  } else {
    static_assert(kIsList<T>, "this type cannot travel on the wire");
    at = PutUint(at, v.size());
    for (const auto& e : v) at = Put(at, e);
    return at;
  }
}

template <class R>
bool SizeFields(const R& r, std::size_t& n) {
  static constexpr auto fields = record::fieldsOf<R>();
  std::size_t last = 0;  // the number of the last field written
  const bool encodable = [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Each field, in order, until one cannot be encoded.
    return ([&] {
      const auto& member = r.*(std::get<I>(fields).member);
      if (Empty(member)) return true;
      n += UintSize(I + 1 - last);
      last = I + 1;
      return Size(member, n);
    }() && ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(fields)>>());
  n += 1;
  return encodable;
}

template <class R>
char* PutFields(char* at, const R& r) {
  static constexpr auto fields = record::fieldsOf<R>();
  std::size_t last = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& member = r.*(std::get<I>(fields).member);
          if (Empty(member)) return;
          at = PutUint(at, I + 1 - last);
          last = I + 1;
          at = Put(at, member);
        }(),
        ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(fields)>>());
  *at++ = 0;
  return at;
}

template <class R>
bool ReadFields(R& r, Input& in, int64_t after, errors::Error& err);

// Reads one value into v; `name` is the record field it belongs to, for
// range failures. False after a failure, which is put in `err`: the walk
// makes no error object and looks at none until one fails.
template <class T>
[[gnu::always_inline]] inline bool Read(T& v, Input& in, std::string_view name,
                                        errors::Error& err) {
  if constexpr (std::is_same_v<T, bool>) {
    uint64_t u = 0;
    if (!ReadUint(in, u, err)) return false;
    v = u != 0;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    uint64_t u = 0;
    if (!ReadUint(in, u, err)) return false;
    const int64_t x = UintToInt(u);
    if constexpr (sizeof(T) < sizeof(int64_t)) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
        return internal::FailOutOfRange(err, name);
    }
    v = static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t u = 0;
    if (!ReadUint(in, u, err)) return false;
    if constexpr (sizeof(T) < sizeof(uint64_t)) {
      if (u > std::numeric_limits<T>::max()) return internal::FailOutOfRange(err, name);
    }
    v = static_cast<T>(u);
  } else if constexpr (std::is_floating_point_v<T>) {
    uint64_t u = 0;
    if (!ReadUint(in, u, err)) return false;
    const double x = UintToFloat(u);
    if (sizeof(T) == sizeof(float) && OutOfSingle(x)) return internal::FailOutOfRange(err, name);
    v = static_cast<T>(x);
  } else if constexpr (kIsComplex<T>) {
    using E = typename ComplexOf<T>::type;
    uint64_t re = 0, im = 0;
    if (!ReadUint(in, re, err) || !ReadUint(in, im, err)) return false;
    const double x = UintToFloat(re), y = UintToFloat(im);
    if (sizeof(E) == sizeof(float) && (OutOfSingle(x) || OutOfSingle(y)))
      return internal::FailOutOfRange(err, name);
    v = T(static_cast<E>(x), static_cast<E>(y));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, record::Bytes>) {
    uint64_t n = 0;
    if (!ReadUint(in, n, err)) return false;
    if (n >= kMaxMessageBody || n > in.left()) {
      return internal::FailWith(err, std::is_same_v<T, std::string>
                                         ? "bad string slice length: 0"
                                         : "bad []uint8 slice length: 0");
    }
    const uint8_t* begin = in.at;
    in.at += n;
    if constexpr (std::is_same_v<T, std::string>) {
      // Appended to the emptied text rather than assigned: the bytes are
      // the message's, never the text's own, so there is no overlap to
      // allow for, and the capacity kept is used alike.
      v.clear();
      v.append(reinterpret_cast<const char*>(begin), n);
    } else {
      v.assign(begin, in.at);
    }
  } else if constexpr (record::Record<T>) {
    // Through a copy of the cursor, as ReadUint's slow path: the caller's
    // stays out of memory.
    Input nested = in;
    const bool read = ReadFields(v, nested, -1, err);
    in = nested;
    return read;
  } else if constexpr (kIsReference<T>) {
    return Read(*static_cast<typename ReferenceTo<T>::type*>(ReferenceTo<T>::ensure(&v)), in, name,
                err);
  } else {
    static_assert(kIsList<T>, "this type cannot travel on the wire");
    uint64_t n = 0;
    if (!ReadUint(in, n, err)) return false;
    v.clear();
    for (uint64_t i = 0; i < n; ++i) {
      // Every element takes at least one byte: a count that the message
      // cannot hold fails before it can make the list grow.
      if (in.empty()) return internal::FailTooShort(err, n);
      if (!Read(v.emplace_back(), in, name, err)) return false;
    }
  }
  return true;
}

template <class R>
inline constexpr auto kFields = record::fieldsOf<R>();
template <class R>
inline constexpr auto kFieldCount = static_cast<int64_t>(std::tuple_size_v<decltype(kFields<R>)>);

// Reads each member I that the value holds, with the step to the field
// after it, until the first failure. The fields come in order, so one pass
// over the members in theirs meets each field where its member is: no
// search and no call.
template <class R, std::size_t... I>
[[gnu::always_inline]] inline bool ReadMembers(R& r, Input& in, int64_t& field, errors::Error& err,
                                               std::index_sequence<I...>) {
  return ((field != static_cast<int64_t>(I) ||
           (Read(r.*(std::get<I>(kFields<R>).member), in, std::get<I>(kFields<R>).name, err) &&
            internal::NextField(in, kFieldCount<R>, field, err))) &&
          ...);
}

// Reads a record value; `after` is the number of a field already read,
// when the value is taken up after it. The walk moves a cursor of its own,
// whose address it gives to no call, so that it is kept in registers
// across the calls that copy texts and lists; `in` is set at the end.
template <class R>
[[gnu::always_inline]] inline bool WalkFields(R& r, Input& in, int64_t after, errors::Error& err) {
  Input at = in;
  int64_t field = after;
  const bool read = internal::NextField(at, kFieldCount<R>, field, err) &&
                    ReadMembers(r, at, field, err, std::make_index_sequence<kFieldCount<R>>());
  in = at;
  return read;
}

// A record held in another: a function of its own.
template <class R>
bool ReadFields(R& r, Input& in, int64_t after, errors::Error& err) {
  return WalkFields(r, in, after, err);
}

// A record read as a message's value, at `r`: its type's entry
// (wire_schema.h), one function with the walk inline.
template <class R>
errors::Error ReadRecord(void* r, Input& in, int64_t after) {
  errors::Error err;
  static_cast<void>(WalkFields(*static_cast<R*>(r), in, after, err));
  return err;
}

}  // namespace cloudfunction::wire::codec
