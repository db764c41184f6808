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
//     N results; any other type is one result that is not an error.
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

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/kind.h"
#include "cloudfunction/function.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/text/format.h"

namespace cloudfunction {

// The parameter types that receive the invocation Context: the handle
// itself, by value or by const reference, and the Context it refers to, by
// const reference. Any other parameter type is an event.
template <class P>
concept ContextParameter = std::is_same_v<P, functioncontext::ContextPtr> ||
    std::is_same_v<P, const functioncontext::ContextPtr&> ||
    std::is_same_v<P, const functioncontext::Context&>;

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
  bool firstIsContext = false;  // the first parameter satisfies Context
  errors::Kind firstKind = errors::Kind::Invalid;
  bool lastResultIsError = false;
};

namespace handlerdetail {

enum class rejection {
  none,
  tooManyArguments,
  firstNotContext,
  tooManyResults,
  secondNotError,
  singleNotError,
};

constexpr rejection checkArguments(const Signature& s) {
  if (s.parameters > 2) return rejection::tooManyArguments;
  if (s.parameters == 2 && !s.firstIsContext) return rejection::firstNotContext;
  return rejection::none;
}

constexpr rejection checkReturns(const Signature& s) {
  if (s.results > 2) return rejection::tooManyResults;
  if (s.results == 2 && !s.lastResultIsError) return rejection::secondNotError;
  if (s.results == 1 && !s.lastResultIsError) return rejection::singleNotError;
  return rejection::none;
}

constexpr bool accepts(const Signature& s) {
  return s.readable && checkArguments(s) == rejection::none && checkReturns(s) == rejection::none;
}

inline errors::Error rejectionError(rejection r, const Signature& s) {
  switch (r) {
    case rejection::none: return nullptr;
    case rejection::tooManyArguments:
      return errors::New(text::Sprintf(
          "handlers may not take more than two arguments, but handler takes %d", s.parameters));
    case rejection::firstNotContext:
      return errors::New(
          text::Sprintf("handler takes two arguments, but the first is not Context. got %s",
                        errors::kindWord(s.firstKind)));
    case rejection::tooManyResults:
      return errors::New("handler may not return more than two values");
    case rejection::secondNotError:
      return errors::New("handler returns two values, but the second does not implement error");
    case rejection::singleNotError:
      return errors::New("handler returns a single value, but it does not implement error");
  }
  return nullptr;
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

// The results of a call that returns R.
template <class R>
struct resultsOf {
  static constexpr int count = 1;
  using Last = R;
};
template <>
struct resultsOf<void> {
  static constexpr int count = 0;
  using Last = void;
};
template <class... T>
struct resultsOf<std::tuple<T...>> {
  static constexpr int count = static_cast<int>(sizeof...(T));
  using Last = typename lastOf<typeList<T...>>::type;
};
template <class A, class B>
struct resultsOf<std::pair<A, B>> {
  static constexpr int count = 2;
  using Last = B;
};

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
  using type = std::remove_cvref_t<std::tuple_element_t<0, std::remove_cvref_t<R>>>;
};

// The argument expression passed for parameter P: the Context as received
// (or what it refers to), or the fresh event, moved unless P is an lvalue
// reference.
template <class P, class E>
using eventArgument = std::conditional_t<std::is_lvalue_reference_v<P>, E&, E&&>;
template <class P>
using contextArgument =
    std::conditional_t<std::is_same_v<P, const functioncontext::Context&>,
                       const functioncontext::Context&, const functioncontext::ContextPtr&>;

template <class P>
contextArgument<P> passContext(const functioncontext::ContextPtr& ctx) {
  if constexpr (std::is_same_v<P, const functioncontext::Context&>) {
    if (!ctx) throw std::invalid_argument("handler called without a Context");
    return *ctx;
  } else {
    return ctx;
  }
}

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

  template <class... A>
  static constexpr bool invocableWith = std::is_invocable_v<Fn&, A...>;
  static constexpr bool invocable = [] {
    if constexpr (!eventCreatable) {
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

  static handlerResult<Value> call(Fn& fn, const functioncontext::ContextPtr& ctx,
                                   const record::Bytes& payload) {
    if constexpr (hasEvent) {
      Event event{};
      std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      if (errors::Error err = json::Unmarshal(text, event)) return {std::nullopt, std::move(err)};
      if constexpr (takesContext) {
        return collect(fn, passContext<First>(ctx), static_cast<eventArgument<Last, Event>>(event));
      } else {
        return collect(fn, static_cast<eventArgument<Last, Event>>(event));
      }
    } else if constexpr (takesContext) {
      return collect(fn, passContext<First>(ctx));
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
      } else {
        return {std::nullopt, errors::Error(std::get<0>(r))};  // a tuple of one error
      }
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
    Result result = (*this)(ctx, payload);
    if (result.error) return {record::Bytes(), std::move(result.error)};
    if constexpr (std::is_same_v<decltype(result.value), std::optional<handlerdetail::noValue>>) {
      return {nullPayload(), nullptr};
    } else {
      if (!result.value) return {nullPayload(), nullptr};
      std::string out;
      if (errors::Error err = json::Marshal(*result.value, out)) return {record::Bytes(), err};
      // Copied as bytes of the same type, which is one block move; the
      // characters one by one would be a loop over a reply of any size.
      const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
      return {record::Bytes(bytes, bytes + out.size()), nullptr};
    }
  }

 private:
  static record::Bytes nullPayload() { return record::Bytes{'n', 'u', 'l', 'l'}; }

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

// Checks the parameters: at most two, and of two the first takes the
// Context. Returns whether the first parameter takes the Context.
[[nodiscard]] inline std::pair<bool, errors::Error> validateArguments(const Signature& s) {
  return {s.parameters > 0 && s.firstIsContext,
          handlerdetail::rejectionError(handlerdetail::checkArguments(s), s)};
}

// Checks the results: at most two, and the last of them an error.
inline errors::Error validateReturns(const Signature& s) {
  return handlerdetail::rejectionError(handlerdetail::checkReturns(s), s);
}

// Wraps the handler exactly as it was given to Start. Never fails: a
// handler that cannot be called as one of the accepted shapes yields an
// errorHandler carrying the reason.
template <class H>
std::shared_ptr<const Handler> newHandler(H&& handlerSymbol) {
  using Given = std::remove_cvref_t<H>;
  using Fn = std::decay_t<H>;
  constexpr errors::Kind kind = errors::kindOf<Given>();
  if constexpr (std::is_same_v<Given, std::nullptr_t>) {
    return errorHandler(errors::New("handler is nil"));
  } else if constexpr (kind != errors::Kind::Func) {
    return errorHandler(
        errors::New(text::Sprintf("handler kind %s is not %s", errors::kindWord(kind),
                                  errors::kindWord(errors::Kind::Func))));
  } else {
    using Shape = handlerdetail::ShapeOf<Fn>;
    constexpr Signature signature = handlerdetail::signatureOfShape<Shape>();
    if constexpr (!signature.readable) {
      return errorHandler(errors::New(
          "handler signature cannot be read: its call operator is overloaded, a template or "
          "variadic"));
    } else if constexpr (!handlerdetail::accepts(signature)) {
      errors::Error err = validateArguments(signature).second;
      if (!err) err = validateReturns(signature);
      return errorHandler(std::move(err));
    } else {
      using Plan = handlerdetail::callPlan<Fn, Shape>;
      if constexpr (!std::is_constructible_v<Fn, H&&>) {
        return errorHandler(errors::New("handler cannot be copied or moved"));
      } else if constexpr (!Plan::eventCreatable) {
        return errorHandler(
            errors::New(text::Sprintf("handler event of kind %s cannot be created",
                                      errors::kindWord(errors::kindOf<typename Plan::Event>()))));
      } else if constexpr (!Plan::invocable) {
        return errorHandler(
            errors::New("handler cannot be called with arguments of its own parameter types"));
      } else {
        auto call = [fn = Fn(std::forward<H>(handlerSymbol))](
                        const functioncontext::ContextPtr& ctx,
                        const record::Bytes& payload) mutable {
          return Plan::call(fn, ctx, payload);
        };
        return std::make_shared<const functionHandler<decltype(call)>>(std::move(call));
      }
    }
  }
}

}  // namespace cloudfunction
