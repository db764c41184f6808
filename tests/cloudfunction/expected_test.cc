// std::expected as a handler's result (C++23): the value, or the error, as
// with std::pair<T, Error>. Built only where the standard library has it.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "cloudfunction/checked.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/testing.h"

#ifndef __cpp_lib_expected
#error "expected_test is built only where the standard library has std::expected"
#endif

namespace test = cloudfunction::test;
namespace errors = cloudfunction::errors;
using errors::Error;

namespace {

// The event of both handlers. The cases leave members out on purpose: an absent sku stays empty,
// which price refuses, and an absent quantity stays 0.
struct Order {
  std::string sku;
  int64_t quantity = 0;
  CLOUDFUNCTION_FIELDS(Order, sku, quantity)
};
struct Receipt {
  std::string sku;
  int64_t cents = 0;
  CLOUDFUNCTION_FIELDS(Receipt, sku, cents)
};

// Has a class of its own so that the report's Type can be told apart from the errorString of
// errors::New.
class OutOfStock : public errors::ErrorValue {
 public:
  std::string Error() const override { return "out of stock"; }
};

// Takes one of three ways out: an error, an unexpected holding a null error, or a value. Two
// pieces at 250 each give the 500 cents of the first case.
std::expected<Receipt, Error> price(const Order& order) {
  if (order.sku.empty()) return std::unexpected(errors::New("no sku"));
  if (order.quantity < 0) return std::unexpected(Error());  // a null error
  return Receipt{order.sku, order.quantity * 250};
}
// Covers the two variations that price does not: no value type, and an error type that points to a
// concrete class instead of the general Error.
std::expected<void, std::shared_ptr<const OutOfStock>> reserve(const Order& order) {
  if (order.sku == "kettle") return std::unexpected(std::make_shared<const OutOfStock>());
  return {};
}

static_assert(cloudfunction::CheckHandler<decltype(price)>);
static_assert(cloudfunction::CheckHandler<decltype(reserve)>);
// A std::string in the error position is not an error type, so the handler is rejected during
// compilation, with the wording for a pair of results.
static_assert(cloudfunction::HandlerRejection<decltype([](const Order&) {
                return std::expected<int, std::string>();
              })>() == "handler returns two values, but the second does not implement error");

// Sends each event through the handler and compares the whole reply. A null error counts as
// success, but there is no value to encode, so the payload is null, just as for the void result.
TEST(ExpectedResult, TheValueOrTheErrorAsAPairWouldGive) {
  struct Case {
    const char* name;
    bool withValue;  // price, else reserve
    const char* event;
    const char* payload;  // empty for a failure
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {"a value", true, R"({"sku":"tea","quantity":2})", R"({"sku":"tea","cents":500})", "", ""},
      {"an error", true, R"({"quantity":2})", "", "errorString", "no sku"},
      {"a null error: no value", true, R"({"sku":"tea","quantity":-1})", "null", "", ""},
      {"no value and no error", false, R"({"sku":"tea"})", "null", "", ""},
      {"an error of its own class", false, R"({"sku":"kettle"})", "", "OutOfStock", "out of stock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Reply reply = c.withValue ? test::Invoke(price, c.event) : test::Invoke(reserve, c.event);
    EXPECT_EQ(reply.Payload, c.payload);
    // A missing error report compares as the empty text, so the success cases also check that no
    // error came back.
    EXPECT_EQ(reply.Error ? reply.Error->Type : "", c.type);
    EXPECT_EQ(reply.Error ? reply.Error->Message : "", c.message);
  }
}

}  // namespace
