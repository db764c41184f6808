// The handler adapter: turns the function's own handler into the runtime's
// Handler. Start wraps the handler once with newHandler; Function::Invoke
// then calls the adapter's Invoke for every invocation, concurrently.
//
// A handler takes up to two parameters (the invocation Context, an event,
// or both) and returns up to two results (nothing, an error, or a value and
// an error). Its shape is read from its C++ type at compile time:
//   - functions, function pointers, pointers to member functions (whose
//     object is the first parameter), std::function and classes with one
//     call operator, lambdas included;
//   - results: void is none; errors::Error or a std::shared_ptr to any
//     error class is one error; a std::pair or std::tuple of N elements is
//     N results; std::expected<T, E> (where the standard library has it,
//     C++23) is two, a value and an error, and std::expected<void, E> one;
//     any other type is one result that is not an error.
// Any other value, or nullptr, still compiles: it yields an adapter that
// fails every invocation with the reason it was rejected. Per call the
// adapter only assembles the arguments, decodes the event, calls the
// handler and encodes its value as JSON; it holds no lock, so the handler
// is called concurrently whenever invocations overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#endif

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/kind.h"
#include "cloudfunction/function.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/record/reuse.h"
#include "cloudfunction/text/format.h"

namespace cloudfunction {

// The parameter types that receive the invocation Context: the handle
// itself, by value or by any reference (a parameter that may change or take
// the handle gets a copy of its own), and the Context it refers to, by const
// reference. Any other parameter type is an event.
template <class P>
concept ContextParameter = std::is_same_v<std::remove_cvref_t<P>, functioncontext::ContextPtr> ||
    std::is_same_v<P, const functioncontext::Context&>;

// Parameters that would take the Context as something that could change
// it (std::shared_ptr<Context>, Context&): refused, since the runtime holds
// the Context as const.
template <class P>
concept WritableContextParameter =
    !ContextParameter<P> &&
    (std::is_same_v<std::remove_cvref_t<P>, std::shared_ptr<functioncontext::Context>> ||
     std::is_same_v<std::remove_cvref_t<P>, functioncontext::Context>);

namespace handlerdetail {

template <class T>
struct isErrorPointer : std::false_type {};
template <class T>
struct isErrorPointer<std::shared_ptr<T>>
    : std::bool_constant<std::is_base_of_v<errors::ErrorValue, std::remove_cv_t<T>>> {};
template <>
struct isErrorPointer<errors::Error> : std::true_type {};

}  // namespace handlerdetail

// The result types that are errors: errors::Error and a std::shared_ptr to
// any class derived from errors::ErrorValue.
template <class R>
concept ErrorResult = handlerdetail::isErrorPointer<std::remove_cvref_t<R>>::value;

// What the checks read from a handler's signature.
struct Signature {
  // False when the parameters cannot be read: an overloaded, template or
  // C-variadic call operator.
  bool readable = false;
  int parameters = 0;
  int results = 0;
  bool firstIsContext = false;          // the first parameter satisfies ContextParameter
  bool firstIsWritableContext = false;  // ... or WritableContextParameter
  errors::Kind firstKind = errors::Kind::Invalid;
  bool lastResultIsError = false;
};

namespace handlerdetail {

// Why a handler is rejected, in the order the checks run: the first that
// fails decides. One verdict serves newHandler and the compile-time checks
// (checked.h); rejectionText below spells every message once.
enum class reason {
  accepted,
  nil,
  notFunc,
  unreadable,
  tooManyArguments,
  writableContext,
  firstNotContext,
  tooManyResults,
  secondNotError,
  singleNotError,
  notMovable,
  eventNotCreatable,
  eventNotOwning,
  notInvocable,
};

struct verdict {
  reason why = reason::accepted;
  errors::Kind kind = errors::Kind::Invalid;  // of the value, the first parameter or the event
  int parameters = 0;
};

constexpr reason checkArguments(const Signature& s) {
  if (s.parameters > 2) return reason::tooManyArguments;
  if (s.parameters > 0 && s.firstIsWritableContext) return reason::writableContext;
  if (s.parameters == 2 && !s.firstIsContext) return reason::firstNotContext;
  return reason::accepted;
}

constexpr reason checkReturns(const Signature& s) {
  if (s.results > 2) return reason::tooManyResults;
  if (s.results == 2 && !s.lastResultIsError) return reason::secondNotError;
  if (s.results == 1 && !s.lastResultIsError) return reason::singleNotError;
  return reason::accepted;
}

template <class... T>
struct typeList {
  static constexpr int size = static_cast<int>(sizeof...(T));
};

template <class L>
struct firstOf {
  using type = void;
};
template <class F, class... T>
struct firstOf<typeList<F, T...>> {
  using type = F;
};

template <class L>
struct lastOf {
  using type = void;
};
template <class F, class... T>
struct lastOf<typeList<F, T...>> {
  using type = std::tuple_element_t<sizeof...(T), std::tuple<F, T...>>;
};

// The results of a call that returns R: how many, the first (the value,
// when there are two) and the last (the one that must be an error).
template <class R>
struct resultsOf {
  static constexpr int count = 1;
  using First = R;
  using Last = R;
};
template <>
struct resultsOf<void> {
  static constexpr int count = 0;
  using First = void;
  using Last = void;
};
template <class... T>
struct resultsOf<std::tuple<T...>> {
  static constexpr int count = static_cast<int>(sizeof...(T));
  using First = typename firstOf<typeList<T...>>::type;
  using Last = typename lastOf<typeList<T...>>::type;
};
template <class A, class B>
struct resultsOf<std::pair<A, B>> {
  static constexpr int count = 2;
  using First = A;
  using Last = B;
};

// std::expected holds the value or the error: two results, as a pair of
// them, or one error when there is no value.
template <class R>
struct isExpected : std::false_type {};
#if defined(__cpp_lib_expected)
template <class T, class E>
struct isExpected<std::expected<T, E>> : std::true_type {};
template <class T, class E>
struct resultsOf<std::expected<T, E>> {
  static constexpr int count = std::is_void_v<T> ? 1 : 2;
  using First = T;
  using Last = E;
};
#endif

struct unreadableShape {
  static constexpr bool readable = false;
};

template <class R, class... P>
struct callShape {
  static constexpr bool readable = true;
  using Result = R;
  using Parameters = typeList<P...>;
};

// Member function pointers: the object as first parameter, with the
// reference the qualifiers ask for.
template <class M>
struct memberShape {
  using Own = unreadableShape;
  using WithObject = unreadableShape;
};
#define CLOUDFUNCTION_HANDLER_MEMBER_SHAPE(QUALIFIERS, OBJECT) \
  template <class R, class C, class... P>                      \
  struct memberShape<R (C::*)(P...) QUALIFIERS> {              \
    using Own = callShape<R, P...>;                            \
    using WithObject = callShape<R, OBJECT, P...>;             \
  };                                                           \
  template <class R, class C, class... P>                      \
  struct memberShape<R (C::*)(P...) QUALIFIERS noexcept> {     \
    using Own = callShape<R, P...>;                            \
    using WithObject = callShape<R, OBJECT, P...>;             \
  };
CLOUDFUNCTION_HANDLER_MEMBER_SHAPE(, C&)
CLOUDFUNCTION_HANDLER_MEMBER_SHAPE(const, const C&)
CLOUDFUNCTION_HANDLER_MEMBER_SHAPE(&, C&)
CLOUDFUNCTION_HANDLER_MEMBER_SHAPE(const&, const C&)
CLOUDFUNCTION_HANDLER_MEMBER_SHAPE(&&, C&&)
CLOUDFUNCTION_HANDLER_MEMBER_SHAPE(const&&, const C&&)
#undef CLOUDFUNCTION_HANDLER_MEMBER_SHAPE

template <class F>
struct functionShape {
  using type = unreadableShape;
};
template <class R, class... P>
struct functionShape<R(P...)> {
  using type = callShape<R, P...>;
};
template <class R, class... P>
struct functionShape<R(P...) noexcept> {
  using type = callShape<R, P...>;
};

// The shape of a stored handler of type Fn (already decayed).
template <class Fn>
constexpr auto shapeFor() {
  if constexpr (std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>) {
    return typename functionShape<std::remove_pointer_t<Fn>>::type{};
  } else if constexpr (std::is_member_function_pointer_v<Fn>) {
    return typename memberShape<Fn>::WithObject{};
  } else if constexpr (std::is_class_v<Fn> && errors::kinddetail::HasOneCallOperator<Fn>) {
    return typename memberShape<decltype(&Fn::operator())>::Own{};
  } else {
    return unreadableShape{};
  }
}
template <class Fn>
using ShapeOf = decltype(shapeFor<Fn>());

template <class Shape>
constexpr Signature signatureOfShape() {
  Signature s;
  if constexpr (Shape::readable) {
    using Params = typename Shape::Parameters;
    using Results = resultsOf<std::remove_cvref_t<typename Shape::Result>>;
    s.readable = true;
    s.parameters = Params::size;
    s.results = Results::count;
    if constexpr (Params::size > 0) {
      using First = typename firstOf<Params>::type;
      s.firstIsContext = ContextParameter<First>;
      s.firstIsWritableContext = WritableContextParameter<First>;
      s.firstKind = errors::kindOf<First>();
    }
    if constexpr (Results::count > 0) s.lastResultIsError = ErrorResult<typename Results::Last>;
  }
  return s;
}

// A handler that returns no value.
struct noValue {};

// What calling a functionHandler yields: the value (none on a failure or
// for a handler without one) and the error.
template <class V>
struct handlerResult {
  std::optional<V> value;
  errors::Error error;
};

// The value of a call that returns R: the first of two results.
template <class R, int Count = resultsOf<std::remove_cvref_t<R>>::count>
struct valueTypeOf {
  using type = noValue;
};
template <class R>
struct valueTypeOf<R, 2> {
  using type = std::remove_cvref_t<typename resultsOf<std::remove_cvref_t<R>>::First>;
};

// The argument expression passed for parameter P: the Context as received
// (or what it refers to), or the fresh event, moved unless P is an lvalue
// reference.
template <class P, class E>
using eventArgument = std::conditional_t<std::is_lvalue_reference_v<P>, E&, E&&>;
// The argument passed for Context parameter P: the Context itself, the
// handle as received, or, for a parameter that may change or take the
// handle, a copy of its own.
template <class P>
using contextArgument = std::conditional_t<
    std::is_same_v<P, const functioncontext::Context&>, const functioncontext::Context&,
    std::conditional_t<
        std::is_rvalue_reference_v<P>, functioncontext::ContextPtr&&,
        std::conditional_t<std::is_same_v<P, functioncontext::ContextPtr&>,
                           functioncontext::ContextPtr&, const functioncontext::ContextPtr&>>>;

// Calls f with the Context argument for parameter P.
template <class P, class F>
decltype(auto) withContext(const functioncontext::ContextPtr& ctx, F&& f) {
  if constexpr (std::is_same_v<P, const functioncontext::Context&>) {
    if (!ctx) throw std::invalid_argument("handler called without a Context");
    return std::forward<F>(f)(*ctx);
  } else if constexpr (std::is_same_v<contextArgument<P>, const functioncontext::ContextPtr&>) {
    return std::forward<F>(f)(ctx);
  } else {
    functioncontext::ContextPtr own = ctx;
    return std::forward<F>(f)(static_cast<contextArgument<P>>(own));
  }
}

// Event types that only refer to data held elsewhere: raw pointers and
// views. The decoded payload is gone once decoding ends, so they cannot
// carry an event.
template <class E>
concept NonOwningEvent = std::is_pointer_v<E> || std::is_same_v<E, std::string_view> ||
    errors::kinddetail::isSpan<E>::value;

// How the call path calls a handler of shape Shape that is stored as Fn.
template <class Fn, class Shape>
struct callPlan {
  using Params = typename Shape::Parameters;
  using First = typename firstOf<Params>::type;
  using Last = typename lastOf<Params>::type;
  static constexpr bool takesContext = Params::size > 0 && ContextParameter<First>;
  static constexpr bool hasEvent = Params::size == 2 || (Params::size == 1 && !takesContext);
  using Event = std::conditional_t<hasEvent, std::remove_cvref_t<Last>, noValue>;
  using Result = typename Shape::Result;
  static constexpr int results = resultsOf<std::remove_cvref_t<Result>>::count;
  using Value = typename valueTypeOf<Result>::type;

  static constexpr bool eventCreatable = !hasEvent || std::is_default_constructible_v<Event>;
  static constexpr bool eventOwning = !hasEvent || !NonOwningEvent<Event>;

  template <class... A>
  static constexpr bool invocableWith = std::is_invocable_v<Fn&, A...>;
  static constexpr bool invocable = [] {
    if constexpr (!eventCreatable || !eventOwning) {
      return false;
    } else if constexpr (Params::size == 0) {
      return invocableWith<>;
    } else if constexpr (Params::size == 1 && takesContext) {
      return invocableWith<contextArgument<First>>;
    } else if constexpr (Params::size == 1) {
      return invocableWith<eventArgument<Last, Event>>;
    } else {
      return invocableWith<contextArgument<First>, eventArgument<Last, Event>>;
    }
  }();

  // `payload` is const, or the handler's to take: then it is let go of
  // once the event is read.
  template <class Payload>
  static handlerResult<Value> call(Fn& fn, const functioncontext::ContextPtr& ctx,
                                   Payload&& payload) {
    if constexpr (hasEvent) {
      Event event{};
      std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      if (errors::Error err = json::Unmarshal(text, event)) return {std::nullopt, std::move(err)};
      if constexpr (!std::is_const_v<std::remove_reference_t<Payload>>) record::Empty(payload);
      if constexpr (takesContext) {
        return withContext<First>(ctx, [&](auto&& c) {
          return collect(fn, std::forward<decltype(c)>(c),
                         static_cast<eventArgument<Last, Event>>(event));
        });
      } else {
        return collect(fn, static_cast<eventArgument<Last, Event>>(event));
      }
    } else if constexpr (takesContext) {
      return withContext<First>(
          ctx, [&](auto&& c) { return collect(fn, std::forward<decltype(c)>(c)); });
    } else {
      return collect(fn);
    }
  }

  template <class... A>
  static handlerResult<Value> collect(Fn& fn, A&&... args) {
    // An empty callable passes every check; calling it is a crash.
    if constexpr (std::is_pointer_v<Fn> || std::is_member_pointer_v<Fn>) {
      if (fn == nullptr) throw std::bad_function_call();
    }
    if constexpr (results == 0) {
      std::invoke(fn, std::forward<A>(args)...);
      return {std::nullopt, nullptr};
    } else if constexpr (results == 1) {
      auto&& r = std::invoke(fn, std::forward<A>(args)...);
      if constexpr (ErrorResult<Result>) {
        return {std::nullopt, errors::Error(std::forward<decltype(r)>(r))};
      } else if constexpr (isExpected<std::remove_cvref_t<Result>>::value) {
        if (r.has_value()) return {std::nullopt, nullptr};  // std::expected<void, E>
        return {std::nullopt, errors::Error(std::forward<decltype(r)>(r).error())};
      } else {
        return {std::nullopt, errors::Error(std::get<0>(r))};  // a tuple of one error
      }
    } else if constexpr (isExpected<std::remove_cvref_t<Result>>::value) {
      // An expected holding a null error has no value: the reply is null,
      // as for a handler without a value.
      auto&& r = std::invoke(fn, std::forward<A>(args)...);
      if (!r.has_value())
        return {std::nullopt, errors::Error(std::forward<decltype(r)>(r).error())};
      return {std::optional<Value>(*std::forward<decltype(r)>(r)), nullptr};
    } else {
      auto&& r = std::invoke(fn, std::forward<A>(args)...);
      errors::Error err = std::get<1>(std::forward<decltype(r)>(r));
      return {std::optional<Value>(std::get<0>(std::forward<decltype(r)>(r))), std::move(err)};
    }
  }
};

}  // namespace handlerdetail

// The adapter: a callable with the signature (Context, payload) -> (value,
// error), and the Handler whose Invoke encodes that value as the reply.
template <class Call>
class functionHandler final : public Handler {
 public:
  using Result =
      std::invoke_result_t<Call&, const functioncontext::ContextPtr&, const record::Bytes&>;

  explicit functionHandler(Call call) : call_(std::move(call)) {}

  Result operator()(const functioncontext::ContextPtr& ctx, const record::Bytes& payload) const {
    return call_(ctx, payload);
  }

  [[nodiscard]] std::pair<record::Bytes, errors::Error> Invoke(
      const functioncontext::ContextPtr& ctx, const record::Bytes& payload) const override {
    return reply(call_(ctx, payload));
  }

  [[nodiscard]] std::pair<record::Bytes, errors::Error> InvokeTaking(
      const functioncontext::ContextPtr& ctx, record::Bytes&& payload) const override {
    return reply(call_(ctx, std::move(payload)));
  }

  [[nodiscard]] errors::Error InvokeInto(const functioncontext::ContextPtr& ctx,
                                         record::Bytes&& payload,
                                         record::Bytes& reply) const override {
    return replyInto(call_(ctx, std::move(payload)), reply);
  }

 private:
  static std::pair<record::Bytes, errors::Error> reply(Result result) {
    record::Bytes out;
    errors::Error err = replyInto(std::move(result), out);
    return {std::move(out), std::move(err)};
  }

  // Writes the value as JSON straight into `out` (left empty on a failure).
  static errors::Error replyInto(Result result, record::Bytes& out) {
    if (result.error) return std::move(result.error);
    if constexpr (std::is_same_v<decltype(result.value), std::optional<handlerdetail::noValue>>) {
      out.assign(kNull.begin(), kNull.end());
      return nullptr;
    } else {
      if (!result.value) {
        out.assign(kNull.begin(), kNull.end());
        return nullptr;
      }
      return json::Marshal(*result.value, out);
    }
  }

  static constexpr std::string_view kNull = "null";

  // The handler's call operator need not be const; concurrent calls reach
  // it exactly as concurrent invocations do.
  mutable Call call_;
};

// The adapter of a rejected handler: every call yields no value and e.
inline std::shared_ptr<const Handler> errorHandler(errors::Error e) {
  auto call = [e = std::move(e)](const functioncontext::ContextPtr&, const record::Bytes&) {
    return handlerdetail::handlerResult<handlerdetail::noValue>{std::nullopt, e};
  };
  return std::make_shared<const functionHandler<decltype(call)>>(std::move(call));
}

namespace handlerdetail {

// The verdict on a handler passed as H&&: the checks in their order.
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
    using Shape = ShapeOf<Fn>;
    constexpr Signature s = signatureOfShape<Shape>();
    if constexpr (!s.readable) {
      return {reason::unreadable};
    } else if constexpr (checkArguments(s) != reason::accepted) {
      return {checkArguments(s), s.firstKind, s.parameters};
    } else if constexpr (checkReturns(s) != reason::accepted) {
      return {checkReturns(s)};
    } else {
      using Plan = callPlan<Fn, Shape>;
      if constexpr (!std::is_constructible_v<Fn, H&&>) {
        return {reason::notMovable};
      } else if constexpr (!Plan::eventCreatable) {
        return {reason::eventNotCreatable, errors::kindOf<typename Plan::Event>()};
      } else if constexpr (!Plan::eventOwning) {
        return {reason::eventNotOwning, errors::kindOf<typename Plan::Event>()};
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

// The words of every rejection, in one place. A static_assert shows only a
// literal, so each message is spelled out with every kind word and
// parameter count it can hold; with Fail set, the rejection of H is a
// compile error of the very literal returned otherwise. Returns "" for an
// accepted handler.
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
#define CLOUDFUNCTION_EACH_KIND(M)                                                            \
  M(Invalid, "invalid") M(Bool, "bool") M(Int, "int") M(Int8, "int8") M(Int16, "int16")      \
  M(Int32, "int32") M(Int64, "int64") M(Uint, "uint") M(Uint8, "uint8") M(Uint16, "uint16")  \
  M(Uint32, "uint32") M(Uint64, "uint64") M(Uintptr, "uintptr") M(Float32, "float32")        \
  M(Float64, "float64") M(Complex64, "complex64") M(Complex128, "complex128")                \
  M(Array, "array") M(Chan, "chan") M(Func, "func") M(Interface, "interface") M(Map, "map")  \
  M(Ptr, "ptr") M(Slice, "slice") M(String, "string") M(Struct, "struct") M(RawPtr, "rawptr")
#define CLOUDFUNCTION_EACH_COUNT(M)                                                           \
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
#define CLOUDFUNCTION_EVENT_NOT_OWNING(K, WORD)                                          \
  CLOUDFUNCTION_REJECT(v.why == reason::eventNotOwning && v.kind == Kind::K,             \
                       "handler event of kind " WORD                                     \
                       " only refers to data (a raw pointer or a view) and cannot hold " \
                       "the decoded event; take the event by value or by reference")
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
  CLOUDFUNCTION_REJECT(v.why == reason::writableContext,
                       "handler takes the Context as a handle that could change it; take "
                       "functioncontext::ContextPtr or const functioncontext::Context&")
  CLOUDFUNCTION_EACH_KIND(CLOUDFUNCTION_FIRST_NOT_CONTEXT)
  CLOUDFUNCTION_REJECT(v.why == reason::tooManyResults,
                       "handler may not return more than two values")
  CLOUDFUNCTION_REJECT(v.why == reason::secondNotError,
                       "handler returns two values, but the second does not implement error")
  CLOUDFUNCTION_REJECT(v.why == reason::singleNotError,
                       "handler returns a single value, but it does not implement error")
  CLOUDFUNCTION_REJECT(v.why == reason::notMovable, "handler cannot be copied or moved")
  CLOUDFUNCTION_EACH_KIND(CLOUDFUNCTION_EVENT_NOT_CREATABLE)
  CLOUDFUNCTION_EACH_KIND(CLOUDFUNCTION_EVENT_NOT_OWNING)
  CLOUDFUNCTION_REJECT(v.why == reason::notInvocable,
                       "handler cannot be called with arguments of its own parameter types")
  else {
    static_assert(dependentFalse<H>, "handler rejected");
    return "handler rejected";
  }

#undef CLOUDFUNCTION_TOO_MANY_ARGUMENTS
#undef CLOUDFUNCTION_EVENT_NOT_OWNING
#undef CLOUDFUNCTION_EVENT_NOT_CREATABLE
#undef CLOUDFUNCTION_FIRST_NOT_CONTEXT
#undef CLOUDFUNCTION_NOT_FUNC
#undef CLOUDFUNCTION_EACH_COUNT
#undef CLOUDFUNCTION_EACH_KIND
#undef CLOUDFUNCTION_REJECT
}

// The run-time message of a rejected H: its literal, with the exact count
// for more parameters than the literals spell.
template <class H>
std::string rejectionMessage() {
  constexpr verdict v = verdictOf<H>();
  if constexpr (v.why == reason::tooManyArguments && v.parameters > 32) {
    return text::Sprintf("handlers may not take more than two arguments, but handler takes %d",
                         v.parameters);
  } else {
    return std::string(rejectionText<H, false>());
  }
}

}  // namespace handlerdetail

// Wraps the handler exactly as it was given to Start. Never fails: a
// handler that cannot be called as one of the accepted shapes yields an
// errorHandler carrying the reason.
template <class H>
std::shared_ptr<const Handler> newHandler(H&& handlerSymbol) {
  if constexpr (handlerdetail::verdictOf<H>().why != handlerdetail::reason::accepted) {
    return errorHandler(errors::New(handlerdetail::rejectionMessage<H>()));
  } else {
    using Fn = std::decay_t<H>;
    using Plan = handlerdetail::callPlan<Fn, handlerdetail::ShapeOf<Fn>>;
    auto call = [fn = Fn(std::forward<H>(handlerSymbol))](const functioncontext::ContextPtr& ctx,
                                                          auto&& payload) mutable {
      return Plan::call(fn, ctx, std::forward<decltype(payload)>(payload));
    };
    return std::make_shared<const functionHandler<decltype(call)>>(std::move(call));
  }
}

}  // namespace cloudfunction
