// Records kept from one value to the next: a record is set back to a fresh
// value while the storage of its small texts, byte lists and lists is kept,
// so that the next value read into it makes no allocation of its own;
// storage past kKeptBytes is let go of, so a large value is not held. And
// ThreadKept, the few objects (records and what holds them) that a thread
// keeps for its next use of them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cloudfunction/record/record.h"

namespace cloudfunction::record {

// The most storage a text, byte list or list keeps for reuse.
inline constexpr std::size_t kKeptBytes = std::size_t{16} << 10;

namespace reusedetail {

template <class T>
struct isVector : std::false_type {};
template <class E, class A>
struct isVector<std::vector<E, A>> : std::true_type {};

// Lets go of the storage of `value` when it passes kKeptBytes, and of that
// of the fields of a record held by value.
template <class T>
void letGoOfLarge(T& value) {
  if constexpr (std::is_same_v<T, std::string> || isVector<T>::value) {
    if (value.capacity() * sizeof(typename T::value_type) > kKeptBytes) T().swap(value);
  } else if constexpr (Record<T>) {
    forEachField<T>([&](const auto& f) { letGoOfLarge(f.of(value)); });
  }
}

// Whether the listed fields of T are all of it: their sizes add up to T's,
// so no byte is left for a member the list does not name (a record names
// each member once). Such a record can be set back field by field.
template <class T>
constexpr bool listsEveryMember() {
  if constexpr (Record<T>) {
    std::size_t listed = 0;
    forEachField<T>([&](const auto& f) { listed += sizeof(f.of(std::declval<T&>())); });
    return listed == sizeof(T);
  } else {
    return false;
  }
}

// A text or list given the value `fresh` as a copy, its storage let go of
// first if it passes kKeptBytes. Out of line: it is the uncommon case of
// resetTo, whose common case stays a few instructions.
template <class T>
[[gnu::noinline]] void copyContainer(T& value, const T& fresh) {
  letGoOfLarge(value);
  value = fresh;
}

template <class T>
void resetTo(T& value, const T& fresh);

// resetTo for each field of a record. The field list is a constant here,
// so that each field's place is known when compiled rather than read from
// a list made at run time.
template <class T, std::size_t... I>
void resetFields(T& value, const T& fresh, std::index_sequence<I...> /*fields*/) {
  constexpr auto list = fieldsOf<T>();
  (resetTo(std::get<I>(list).of(value), std::get<I>(list).of(fresh)), ...);
}

// Gives `value` the value `fresh`, keeping the storage of its texts, byte
// lists and lists within kKeptBytes: an empty text or list is emptied in
// place rather than copied, and a record that lists every member is set
// back one field at a time. Otherwise the value is copied whole, which
// covers members no list names.
template <class T>
void resetTo(T& value, const T& fresh) {
  if constexpr (std::is_same_v<T, std::string> || isVector<T>::value) {
    if (fresh.empty() && value.capacity() * sizeof(typename T::value_type) <= kKeptBytes) {
      value.clear();
    } else {
      copyContainer(value, fresh);
    }
  } else if constexpr (listsEveryMember<T>()) {
    resetFields(value, fresh, std::make_index_sequence<fieldCount<T>()>());
  } else {
    letGoOfLarge(value);
    value = fresh;
  }
}

}  // namespace reusedetail

// Empties a text or list whose storage passes kKeptBytes, letting go of
// that storage (each field of a record alike), and leaves any other as it
// is: for one that is kept and set afresh before each use.
template <class T>
void LetGoOfLarge(T& value) {
  reusedetail::letGoOfLarge(value);
}

// Empties `bytes`, keeping its storage unless it passes kKeptBytes.
inline void Empty(Bytes& bytes) {
  if (bytes.capacity() > kKeptBytes) {
    Bytes().swap(bytes);
  } else {
    bytes.clear();
  }
}

// Gives `r` the value of a fresh T{} (every member, listed or not), keeping
// the storage of what its listed fields hold, within kKeptBytes each.
template <Record T>
void Reset(T& r) {
  if constexpr (std::is_copy_assignable_v<T>) {
    static const T fresh{};
    reusedetail::resetTo(r, fresh);
  } else {
    reusedetail::letGoOfLarge(r);
    r = T{};
  }
}

template <class T>
void DeleteKept(T* item) {
  delete item;
}

// Up to N objects of T kept by each thread, handed out again to the same
// thread; those still kept when the thread ends are freed with Free.
template <class T, std::size_t N, void (*Free)(T*) = &DeleteKept<T>>
class ThreadKept {
 public:
  // A kept object, or nullptr when the thread keeps none.
  static T* Take() {
    Store& kept = here();
    return kept.count == 0 ? nullptr : kept.items[--kept.count];
  }
  // Keeps `item`; false when the thread keeps N already (the caller frees it).
  static bool Keep(T* item) {
    Store& kept = here();
    if (kept.count == N) return false;
    kept.items[kept.count++] = item;
    return true;
  }

 private:
  struct Store {
    std::array<T*, N> items{};
    std::size_t count = 0;
    ~Store() {
      // Full while it frees, so that nothing is kept again meanwhile.
      std::size_t left = std::exchange(count, N);
      while (left > 0) Free(items[--left]);
    }
  };
  static Store& here() {
    thread_local Store kept;
    return kept;
  }
};

}  // namespace cloudfunction::record
