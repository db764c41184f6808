// The handler checks at compile time, for authors who would rather learn of
// a wrong handler shape from the compiler than from the first invocation.
//
//   int main() { cloudfunction::StartChecked(hello); }
//   static_assert(cloudfunction::CheckHandler<decltype(hello)>);
//
// Both run the checks that Start's adapter runs, in the same order, and turn
// a rejection into a compile error whose text is the rejection message that
// every invocation would otherwise report, such as
//   error: static assertion failed: handler takes two arguments, but the first is not Context. got
//   struct
// Start itself is unchanged: a rejected handler still compiles and starts
// the server. HandlerRejection gives the message as a constant without
// failing, and AcceptedHandler is the same check as a concept.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cloudfunction/entry.h"
#include "cloudfunction/errors/kind.h"
#include "cloudfunction/handler.h"

namespace cloudfunction {
namespace checkdetail {

enum class reason {
  accepted,
  nil,
  notFunc,
  unreadable,
  tooManyArguments,
  firstNotContext,
  tooManyResults,
  secondNotError,
  singleNotError,
  notMovable,
  eventNotCreatable,
  notInvocable,
};

struct verdict {
  reason why = reason::accepted;
  errors::Kind kind = errors::Kind::Invalid;  // of the value, the first parameter or the event
  int parameters = 0;
};

// What newHandler decides for a handler passed as H&&, step for step.
template <class H>
constexpr verdict verdictOf() {
  using Given = std::remove_cvref_t<H>;
  using Fn = std::decay_t<H>;
  constexpr errors::Kind kind = errors::kindOf<Given>();
  if constexpr (std::is_same_v<Given, std::nullptr_t>) {
    return {reason::nil};
  } else if constexpr (kind != errors::Kind::Func) {
    return {reason::notFunc, kind};
  } else {
    using Shape = handlerdetail::ShapeOf<Fn>;
    constexpr Signature s = handlerdetail::signatureOfShape<Shape>();
    if constexpr (!s.readable) {
      return {reason::unreadable};
    } else if constexpr (!handlerdetail::accepts(s)) {
      switch (handlerdetail::checkArguments(s)) {
        case handlerdetail::rejection::tooManyArguments:
          return {reason::tooManyArguments, s.firstKind, s.parameters};
        case handlerdetail::rejection::firstNotContext:
          return {reason::firstNotContext, s.firstKind, s.parameters};
        default: break;
      }
      switch (handlerdetail::checkReturns(s)) {
        case handlerdetail::rejection::tooManyResults: return {reason::tooManyResults};
        case handlerdetail::rejection::secondNotError: return {reason::secondNotError};
        default: return {reason::singleNotError};
      }
    } else {
      using Plan = handlerdetail::callPlan<Fn, Shape>;
      if constexpr (!std::is_constructible_v<Fn, H&&>) {
        return {reason::notMovable};
      } else if constexpr (!Plan::eventCreatable) {
        return {reason::eventNotCreatable, errors::kindOf<typename Plan::Event>()};
      } else if constexpr (!Plan::invocable) {
        return {reason::notInvocable};
      } else {
        return {reason::accepted};
      }
    }
  }
}

template <class H>
inline constexpr bool dependentFalse = false;

// The rejection message of H, or "" when it is accepted; with Fail set, a
// rejection is a compile error of that message instead. A static_assert
// only shows a literal, so every message is spelled out below with each
// kind word and parameter count it can hold; the literal that the assertion
// shows is the one returned.
template <class H, bool Fail>
constexpr std::string_view rejectionText() {
  constexpr verdict v = verdictOf<H>();
  using errors::Kind;
#define CLOUDFUNCTION_REJECT(condition, message)        \
  else if constexpr (condition) {                       \
    static_assert(!Fail || dependentFalse<H>, message); \
    return message;                                     \
  }
  // clang-format off
#define CLOUDFUNCTION_EACH_KIND(M)                                                                       \
  M(Invalid, "invalid") M(Bool, "bool") M(Int, "int") M(Int8, "int8") M(Int16, "int16")      \
  M(Int32, "int32") M(Int64, "int64") M(Uint, "uint") M(Uint8, "uint8") M(Uint16, "uint16")  \
  M(Uint32, "uint32") M(Uint64, "uint64") M(Uintptr, "uintptr") M(Float32, "float32")        \
  M(Float64, "float64") M(Complex64, "complex64") M(Complex128, "complex128")                \
  M(Array, "array") M(Chan, "chan") M(Func, "func") M(Interface, "interface") M(Map, "map")  \
  M(Ptr, "ptr") M(Slice, "slice") M(String, "string") M(Struct, "struct") M(RawPtr, "rawptr")
#define CLOUDFUNCTION_EACH_COUNT(M)                                                                      \
  M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15) M(16) M(17) M(18)    \
  M(19) M(20) M(21) M(22) M(23) M(24) M(25) M(26) M(27) M(28) M(29) M(30) M(31) M(32)
  // clang-format on
#define CLOUDFUNCTION_NOT_FUNC(K, WORD)                               \
  CLOUDFUNCTION_REJECT(v.why == reason::notFunc && v.kind == Kind::K, \
                       "handler kind " WORD " is not func")
#define CLOUDFUNCTION_FIRST_NOT_CONTEXT(K, WORD)                              \
  CLOUDFUNCTION_REJECT(v.why == reason::firstNotContext && v.kind == Kind::K, \
                       "handler takes two arguments, but the first is not Context. got " WORD)
#define CLOUDFUNCTION_EVENT_NOT_CREATABLE(K, WORD)                              \
  CLOUDFUNCTION_REJECT(v.why == reason::eventNotCreatable && v.kind == Kind::K, \
                       "handler event of kind " WORD " cannot be created")
#define CLOUDFUNCTION_TOO_MANY_ARGUMENTS(N)                                    \
  CLOUDFUNCTION_REJECT(v.why == reason::tooManyArguments && v.parameters == N, \
                       "handlers may not take more than two arguments, but handler takes " #N)

  if constexpr (v.why == reason::accepted) {
    return "";
  }
  CLOUDFUNCTION_REJECT(v.why == reason::nil, "handler is nil")
  CLOUDFUNCTION_EACH_KIND(CLOUDFUNCTION_NOT_FUNC)
  CLOUDFUNCTION_REJECT(
      v.why == reason::unreadable,
      "handler signature cannot be read: its call operator is overloaded, a template or "
      "variadic")
  CLOUDFUNCTION_EACH_COUNT(CLOUDFUNCTION_TOO_MANY_ARGUMENTS)
  CLOUDFUNCTION_REJECT(
      v.why == reason::tooManyArguments,
      "handlers may not take more than two arguments, but handler takes more than 32")
  CLOUDFUNCTION_EACH_KIND(CLOUDFUNCTION_FIRST_NOT_CONTEXT)
  CLOUDFUNCTION_REJECT(v.why == reason::tooManyResults,
                       "handler may not return more than two values")
  CLOUDFUNCTION_REJECT(v.why == reason::secondNotError,
                       "handler returns two values, but the second does not implement error")
  CLOUDFUNCTION_REJECT(v.why == reason::singleNotError,
                       "handler returns a single value, but it does not implement error")
  CLOUDFUNCTION_REJECT(v.why == reason::notMovable, "handler cannot be copied or moved")
  CLOUDFUNCTION_EACH_KIND(CLOUDFUNCTION_EVENT_NOT_CREATABLE)
  CLOUDFUNCTION_REJECT(v.why == reason::notInvocable,
                       "handler cannot be called with arguments of its own parameter types")
  else {
    static_assert(dependentFalse<H>, "handler rejected");
    return "handler rejected";
  }

#undef CLOUDFUNCTION_TOO_MANY_ARGUMENTS
#undef CLOUDFUNCTION_EVENT_NOT_CREATABLE
#undef CLOUDFUNCTION_FIRST_NOT_CONTEXT
#undef CLOUDFUNCTION_NOT_FUNC
#undef CLOUDFUNCTION_EACH_COUNT
#undef CLOUDFUNCTION_EACH_KIND
#undef CLOUDFUNCTION_REJECT
}

}  // namespace checkdetail

// The message that every invocation of H would report, or "" when Start
// accepts H. H is the handler's type as Start receives it: decltype(hello)
// for a function, the closure's type for a lambda.
template <class H>
constexpr std::string_view HandlerRejection() {
  return checkdetail::rejectionText<H, false>();
}

// The handler types that Start accepts.
template <class H>
concept AcceptedHandler = HandlerRejection<H>()
.empty();

// True for an accepted handler type; for a rejected one, a compile error
// whose text is the rejection message.
template <class H>
inline constexpr bool CheckHandler = (checkdetail::rejectionText<H, true>(), true);

// Start, after the checks have passed at compile time.
template <class H>
[[noreturn]] void StartChecked(H&& handler) {
  static_assert(CheckHandler<H>);
  Start(std::forward<H>(handler));
}

}  // namespace cloudfunction
