// The handler checks at compile time, for authors who would rather learn of
// a wrong handler from the compiler than from the first invocation.
//
//   int main() { cloudfunction::StartChecked(hello); }
//   static_assert(cloudfunction::CheckHandler<decltype(hello)>);
//
// Both take the verdict that Start's adapter takes (handler.h) and turn a
// rejection into a compile error whose text is the rejection message that
// every invocation would otherwise report, such as
//   error: static assertion failed: handler takes two arguments, but the first is not Context. got
//   struct
// They also walk the event and reply types: every type reachable from the
// event must be readable from JSON and every type reachable from the reply
// writable, or the compile error names the record, the member and its type
// (a class without a field list, say). Start itself is unchanged: a
// rejected handler still compiles and starts the server. HandlerRejection
// gives the shape's message as a constant without failing, and
// AcceptedHandler is the shape check as a concept.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "cloudfunction/entry.h"
#include "cloudfunction/errors/kind.h"
#include "cloudfunction/handler.h"
#include "cloudfunction/json/type_text.h"
#include "cloudfunction/record/record.h"

namespace cloudfunction {
namespace checkdetail {

using handlerdetail::dependentFalse;

// The outcome of walking a type: nothing wrong, a type with no JSON form
// met outside any record, or one met in a member of a record.
struct fine {};
template <class T>
struct unmappableType {
  using type = T;
};
template <class Record, auto Member, class Type>
struct unmappableMember {
  using innermost = Record;
};

template <class T>
struct is : std::type_identity<T> {};

template <class T, class... Seen>
inline constexpr bool seen = (std::is_same_v<T, Seen> || ...);

template <class T>
inline constexpr bool kNumber = (std::is_integral_v<T> || std::is_floating_point_v<T> ||
                                 std::is_enum_v<T>)&&!std::is_same_v<T, bool>;

// The containers JSON reads and writes as arrays and objects (the traits
// the JSON reader and writer dispatch on): their elements.
template <class T>
constexpr auto elementOf() {
  if constexpr (json::detail::IsSequence<T>::value)
    return std::type_identity<typename json::detail::IsSequence<T>::Element>{};
  else if constexpr (json::detail::IsSet<T>::value)
    return std::type_identity<typename json::detail::IsSet<T>::Element>{};
  else if constexpr (json::detail::IsFixedArray<T>::value)
    return std::type_identity<typename json::detail::IsFixedArray<T>::Element>{};
  else if constexpr (json::detail::IsTextMap<T>::value)
    return std::type_identity<typename json::detail::IsTextMap<T>::Value>{};
  else
    return std::type_identity<void>{};
}
template <class T>
inline constexpr bool kContainer = !std::is_void_v<typename decltype(elementOf<T>())::type>;

template <class T>
struct reference : std::false_type {};
template <class E>
struct reference<std::optional<E>> : std::true_type {
  using Element = E;
};
template <class E>
struct reference<std::unique_ptr<E>> : std::true_type {
  using Element = E;
};
template <class E>
struct reference<std::shared_ptr<E>> : std::true_type {
  using Element = E;
};

template <bool Read, class T, class... Seen>
constexpr auto walk();

// The first field of record R whose type has no JSON form.
template <bool Read, class R, std::size_t I, class... Seen>
constexpr auto walkFields() {
  if constexpr (I == record::fieldCount<R>()) {
    return is<fine>{};
  } else {
    constexpr auto f = std::get<I>(record::fieldsOf<R>());
    if constexpr (f.has(record::kJsonSkip)) {
      return walkFields<Read, R, I + 1, Seen...>();
    } else {
      using Found =
          typename decltype(walk<Read, typename decltype(f)::MemberType, Seen...>())::type;
      if constexpr (std::is_same_v<Found, fine>) {
        return walkFields<Read, R, I + 1, Seen...>();
      } else if constexpr (requires { typename Found::innermost; }) {
        return is<Found>{};  // found in a record nested deeper
      } else {
        return is<unmappableMember<R, f.member, typename Found::type>>{};
      }
    }
  }
}

// Read: what json::Unmarshal can fill; otherwise what json::Marshal can
// write. Records already on the way (Seen) are not walked again, so a
// record may hold itself through a list or a pointer.
template <bool Read, class T, class... Seen>
constexpr auto walk() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, bool> || kNumber<U> ||
                std::is_same_v<U, record::Bytes>) {
    return is<fine>{};
  } else if constexpr (!Read &&
                       (std::is_same_v<U, std::string_view> || std::is_same_v<U, const char*> ||
                        std::is_same_v<U, char*> || std::is_same_v<U, std::nullptr_t> ||
                        std::is_same_v<U, std::monostate>)) {
    return is<fine>{};
  } else if constexpr (kContainer<U>) {
    return walk<Read, typename decltype(elementOf<U>())::type, Seen...>();
  } else if constexpr (reference<U>::value) {
    using E = std::remove_cv_t<typename reference<U>::Element>;
    if constexpr (Read && (std::is_abstract_v<E> || !std::is_default_constructible_v<E>)) {
      return is<unmappableType<U>>{};
    } else {
      return walk<Read, E, Seen...>();
    }
  } else if constexpr (!Read && std::is_pointer_v<U> &&
                       std::is_object_v<std::remove_pointer_t<U>> &&
                       !std::is_void_v<std::remove_pointer_t<U>>) {
    return walk<Read, std::remove_pointer_t<U>, Seen...>();
  } else if constexpr (record::Record<U>) {
    if constexpr (seen<U, Seen...>) {
      return is<fine>{};
    } else {
      return walkFields<Read, U, 0, U, Seen...>();
    }
  } else {
    return is<unmappableType<U>>{};
  }
}

// The compile errors of a walk that found something; each names what it
// found in the instantiation that the compiler shows with it.
template <bool Read, class Found>
struct report {
  static constexpr bool ok = true;
};
template <class T>
struct report<true, unmappableType<T>> {
  static_assert(dependentFalse<T>,
                "handler event cannot be read from JSON: its type has no JSON form (a class "
                "without a field list?); unmappableType<T> in this instantiation names it");
  static constexpr bool ok = false;
};
template <class T>
struct report<false, unmappableType<T>> {
  static_assert(dependentFalse<T>,
                "handler reply cannot be written as JSON: its type has no JSON form (a class "
                "without a field list?); unmappableType<T> in this instantiation names it");
  static constexpr bool ok = false;
};
template <class Record, auto Member, class Type>
struct report<true, unmappableMember<Record, Member, Type>> {
  static_assert(dependentFalse<Record>,
                "handler event cannot be read from JSON: a member has no JSON form (a class "
                "without a field list?); unmappableMember<record, member, type> in this "
                "instantiation names it");
  static constexpr bool ok = false;
};
template <class Record, auto Member, class Type>
struct report<false, unmappableMember<Record, Member, Type>> {
  static_assert(dependentFalse<Record>,
                "handler reply cannot be written as JSON: a member has no JSON form (a class "
                "without a field list?); unmappableMember<record, member, type> in this "
                "instantiation names it");
  static constexpr bool ok = false;
};

// Walks the event and the reply of an accepted handler H.
template <class H>
constexpr bool typesMap() {
  if constexpr (handlerdetail::verdictOf<H>().why != handlerdetail::reason::accepted) {
    return false;
  } else {
    using Fn = std::decay_t<H>;
    using Plan = handlerdetail::callPlan<Fn, handlerdetail::ShapeOf<Fn>>;
    bool ok = true;
    if constexpr (Plan::hasEvent) {
      ok = report<true, typename decltype(walk<true, typename Plan::Event>())::type>::ok;
    }
    if constexpr (!std::is_same_v<typename Plan::Value, handlerdetail::noValue>) {
      ok = report<false, typename decltype(walk<false, typename Plan::Value>())::type>::ok && ok;
    }
    return ok;
  }
}

}  // namespace checkdetail

// The message that every invocation of H would report, or "" when Start
// accepts H. H is the handler's type as Start receives it: decltype(hello)
// for a function, the closure's type for a lambda.
template <class H>
constexpr std::string_view HandlerRejection() {
  return handlerdetail::rejectionText<H, false>();
}

// The handler types whose shape Start accepts.
template <class H>
concept AcceptedHandler = HandlerRejection<H>()
.empty();

// True for an accepted handler type whose event and reply map to JSON; for
// any other, a compile error that says what is wrong.
template <class H>
inline constexpr bool CheckHandler = (handlerdetail::rejectionText<H, true>(),
                                      checkdetail::typesMap<H>(), true);

// Start, after the checks have passed at compile time.
template <class H>
[[noreturn]] void StartChecked(H&& handler) {
  static_assert(CheckHandler<H>);
  Start(std::forward<H>(handler));
}

}  // namespace cloudfunction
