#include "cloudfunction/errors/type_name.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloudfunction/errors/error.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;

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

TEST(TypeName, ValuesByTheRule) {
  EXPECT_EQ(errors::getTypeName(errors::New("x")), "errorString");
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
  shop::Order* pointer = &order;
  EXPECT_EQ(errors::getTypeName(&pointer), "");
  EXPECT_EQ(errors::getTypeName(shop::Box<int>{}), "Box");
  EXPECT_EQ(errors::getTypeName(std::vector<int>{}), "");
  EXPECT_EQ(errors::getTypeName(std::map<std::string, std::string>{}), "");
  EXPECT_EQ(errors::getTypeName([] {}), "");
  struct {
    int x;
  } unnamed{};
  EXPECT_EQ(errors::getTypeName(unnamed), "");
}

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
  EXPECT_EQ(thrownTypeName(42), "int32");
  EXPECT_EQ(thrownTypeName(shop::Order{}), "Order");
  EXPECT_EQ(thrownTypeName(std::make_shared<shop::Order>()), "Order");
  static shop::Order order;
  EXPECT_EQ(thrownTypeName(&order), "Order");
  EXPECT_EQ(thrownTypeName(std::vector<int>{}), "");
  static shop::Order* pointer = &order;
  EXPECT_EQ(thrownTypeName(&pointer), "");
}

}  // namespace
