/*
 * Pins down how errors::Error behaves as a handle around a shared pointer, and which short type
 * name a value or an exception in flight gets. The conversions are settled at compile time by
 * static assertions; the rest runs as tests. Values go straight to getTypeName, while exceptions
 * are thrown by small helper templates that ask for the name inside the catch block, where the
 * exception is still current. The last test reads currentExceptionError in the same way, checking
 * both whether an error was found and its text.
 */
#include "cloudfunction/errors/type_name.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <ios>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/kind.h"
#include "cloudfunction/text/format.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace text = cloudfunction::text;

namespace shop {
struct Order {
  int Id = 0;
};
template <class T>
struct Box {
  T value;
};
}  // namespace shop

namespace {

class Custom : public errors::ErrorValue {
 public:
  std::string Error() const override { return "custom"; }
};

// Error stands in for the shared pointer it wraps: every way a handler or
// an operation makes one, and back.
using Plain = std::shared_ptr<const errors::ErrorValue>;
static_assert(std::is_convertible_v<std::nullptr_t, errors::Error>);
static_assert(std::is_convertible_v<std::shared_ptr<Custom>, errors::Error>);
static_assert(std::is_convertible_v<std::shared_ptr<const Custom>, errors::Error>);
static_assert(std::is_convertible_v<const Plain&, errors::Error>);
static_assert(std::is_convertible_v<Plain&&, errors::Error>);
static_assert(std::is_convertible_v<errors::Error, Plain>);
// A pair converts implicitly only if each member does, so this is what lets a function declared to
// return pair<int, Error> return a pair made with nullptr.
static_assert(std::is_convertible_v<std::pair<int, std::nullptr_t>, std::pair<int, errors::Error>>);
static_assert(std::is_convertible_v<std::tuple<Plain>, std::tuple<errors::Error>>);
// Error is a class, yet it must report the kind of a pointer.
static_assert(errors::kindOf<errors::Error>() == errors::Kind::Ptr);
// Equal sizes leave no room for state beside the pointer.
static_assert(sizeof(errors::Error) == sizeof(Plain));

TEST(ErrorHandle, BehavesAsTheSharedPointerItWraps) {
  errors::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(nullptr, none);

  const Plain plain = std::make_shared<const Custom>();
  errors::Error err = plain;
  EXPECT_TRUE(err);
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(err, plain);
  EXPECT_EQ(err.get(), plain.get());
  // The count is 2, for plain and err: the conversion shares ownership instead of starting a
  // second count.
  EXPECT_EQ(plain.use_count(), 2);
  EXPECT_EQ(err->Error(), "custom");
  EXPECT_NE(std::dynamic_pointer_cast<const Custom>(err), nullptr);

  errors::Error copy = err;
  EXPECT_EQ(copy, err);
  EXPECT_EQ(plain.use_count(), 3);
  copy = nullptr;
  EXPECT_EQ(copy, nullptr);
  copy = errors::New("other");
  EXPECT_NE(copy, err);
  EXPECT_EQ(copy->Error(), "other");

  auto [value, failure] = std::pair<int, errors::Error>{7, err};
  EXPECT_EQ(value, 7);
  EXPECT_EQ(failure, plain);

  // A null error prints as <nil> both alone and inside a list; copy holds "other" by now.
  EXPECT_EQ(text::Sprintf("%v|%s|%v", none, err, std::vector<errors::Error>{copy, none}),
            "<nil>|custom|[other <nil>]");
}

TEST(TypeName, ValuesByTheRule) {
  EXPECT_EQ(errors::getTypeName(errors::New("x")), "errorString");
  // The static type is the handle, so the name has to come from the object it points to.
  errors::Error asBase = std::make_shared<Custom>();
  EXPECT_EQ(errors::getTypeName(asBase), "Custom");
  EXPECT_EQ(errors::getTypeName(std::string("s")), "string");
  EXPECT_EQ(errors::getTypeName("literal"), "string");
  EXPECT_EQ(errors::getTypeName(int64_t{1}), "int64");
  EXPECT_EQ(errors::getTypeName(true), "bool");
  EXPECT_EQ(errors::getTypeName(shop::Order{}), "Order");
  shop::Order order;
  EXPECT_EQ(errors::getTypeName(&order), "Order");
  EXPECT_EQ(errors::getTypeName(std::make_unique<shop::Order>()), "Order");
  // One level of pointer is looked through, as with &order above; a pointer to a pointer has no
  // name.
  shop::Order* pointer = &order;
  EXPECT_EQ(errors::getTypeName(&pointer), "");
  // Template arguments are dropped from the name, but the standard containers below give an empty
  // one.
  EXPECT_EQ(errors::getTypeName(shop::Box<int>{}), "Box");
  EXPECT_EQ(errors::getTypeName(std::vector<int>{}), "");
  EXPECT_EQ(errors::getTypeName(std::map<std::string, std::string>{}), "");
  EXPECT_EQ(errors::getTypeName([] {}), "");
  struct {
    int x;
  } unnamed{};
  EXPECT_EQ(errors::getTypeName(unnamed), "");
}

// Taking the argument by value makes T the decayed type, so a literal is thrown as const char* and
// not as an array.
template <class T>
std::string thrownTypeName(T value) {
  try {
    throw value;
  } catch (...) {
    return errors::currentExceptionTypeName();
  }
}

TEST(TypeName, ExceptionInFlight) {
  EXPECT_EQ(thrownTypeName(std::string("boom")), "string");
  EXPECT_EQ(thrownTypeName("boom"), "string");
  EXPECT_EQ(thrownTypeName(std::runtime_error("boom")), "runtime_error");
  EXPECT_EQ(thrownTypeName(errors::New("boom")), "errorString");
  // The plain shared pointer that an Error wraps, thrown as it is.
  EXPECT_EQ(thrownTypeName(Plain(std::make_shared<Custom>())), "Custom");
  // A null error is the null crash, which has no type name.
  EXPECT_EQ(thrownTypeName(errors::Error()), "");
  EXPECT_EQ(thrownTypeName(nullptr), "");
  // An int is named by its width, here 32 bits.
  EXPECT_EQ(thrownTypeName(42), "int32");
  EXPECT_EQ(thrownTypeName(shop::Order{}), "Order");
  EXPECT_EQ(thrownTypeName(std::make_shared<shop::Order>()), "Order");
  static shop::Order order;
  EXPECT_EQ(thrownTypeName(&order), "Order");
  EXPECT_EQ(thrownTypeName(std::vector<int>{}), "");
  static shop::Order* pointer = &order;
  EXPECT_EQ(thrownTypeName(&pointer), "");
}

// An error class that is also an exception, with the error second: its
// ErrorValue lies away from the start of the object.
class Both : public std::runtime_error, public errors::ErrorValue {
 public:
  // what() gives "both" and Error() gives "both as an error", so the text shows which base was
  // read.
  Both() : std::runtime_error("both") {}
  std::string Error() const override { return "both as an error"; }
};

// Inherits the text "custom", so only the type name tells it from Custom.
class Derived : public Custom {};

std::string namedInFunction(int) {
  struct Local {};
  return thrownTypeName(Local{});
}

// std::throw_with_nested throws an unspecified class derived from both T and
// std::nested_exception; the expected name is still that of T.
template <class T>
std::string thrownWithNested(T value) {
  try {
    std::throw_with_nested(value);
  } catch (...) {
    return errors::currentExceptionTypeName();
  }
}

// Each class by its own name, wherever it is declared; errors by their
// dynamic type, however a pointer holds them.
TEST(TypeName, NamedTypesAndErrorsInFlight) {
  const auto inLambda = [](int) {
    struct InLambda {};
    return thrownTypeName(InLambda{});
  };
  // The throws happen while this array is built; the loop only compares. A shared_ptr<Custom> that
  // owns a Derived gives "Derived", while null error pointers give an empty name whatever their
  // declared type.
  const std::pair<std::string, std::string> cases[] = {
      {namedInFunction(1), "Local"},
      {inLambda(2), "InLambda"},
      {thrownTypeName(std::ios_base::failure("io")), "failure"},
      {thrownWithNested(std::logic_error("outer")), "logic_error"},
      {thrownWithNested(shop::Order{}), "Order"},
      {thrownTypeName(std::make_shared<Custom>()), "Custom"},
      {thrownTypeName(std::make_shared<const Custom>()), "Custom"},
      {thrownTypeName(std::shared_ptr<Custom>(std::make_shared<Derived>())), "Derived"},
      {thrownTypeName(std::make_shared<Both>()), "Both"},
      {thrownTypeName(std::shared_ptr<Custom>()), ""},
      {thrownTypeName(static_cast<const errors::ErrorValue*>(nullptr)), ""},
      {thrownTypeName(std::make_shared<std::runtime_error>("not an error")), "runtime_error"},
      {thrownTypeName([] {}), ""},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(TypeName, ThrownErrorsAreFoundBehindAnyPointer) {
  // Static, so the captureless lambda below can throw its address.
  static const Derived derived;
  struct Case {
    std::function<void()> raise;
    bool isError;
    std::string text;  // "" for a null error
  };
  // Whether something counts as an error depends on the pointer's declared type, so a null
  // shared_ptr<const Both> is one, while a shared_ptr to a string is not, though it holds text.
  const Case cases[] = {
      {[] { throw errors::New("plain"); }, true, "plain"},
      {[] { throw std::make_shared<Custom>(); }, true, "custom"},
      {[] { throw std::make_shared<Both>(); }, true, "both as an error"},
      {[] { throw &derived; }, true, "custom"},
      {[] { throw errors::Error(); }, true, ""},
      {[] { throw std::shared_ptr<const Both>(); }, true, ""},
      {[] { throw std::make_shared<shop::Order>(); }, false, ""},
      {[] { throw std::make_shared<std::runtime_error>("x"); }, false, ""},
      {[] { throw std::make_shared<std::string>("text"); }, false, ""},
      {[] { throw 5; }, false, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    try {
      cases[i].raise();
    } catch (...) {
      const errors::ThrownError thrown = errors::currentExceptionError();
      EXPECT_EQ(thrown.isError, cases[i].isError) << i;
      // A null error has isError set but no value to ask, hence the check; its text compares as
      // empty.
      EXPECT_EQ(thrown.value != nullptr ? thrown.value->Error() : "", cases[i].text) << i;
    }
  }
}

}  // namespace
