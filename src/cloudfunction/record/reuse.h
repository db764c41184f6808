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

}  // namespace reusedetail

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
  reusedetail::letGoOfLarge(r);
  if constexpr (std::is_copy_assignable_v<T>) {
    // Copied member by member: a text or list copies the fresh (empty)
    // value into the storage it has.
    static const T fresh{};
    r = fresh;
  } else {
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
