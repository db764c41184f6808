// Failures and crashes, and what the host receives for each.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/panic.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/testing.h"

// Every name of the runtime is inside namespace cloudfunction.
namespace cf = cloudfunction;

namespace failures {

// Turns a reservation request into a confirmation or one of four failures, and tests what the host
// would get for each. The JSON payload fills a Reservation, reserve checks it, and the outcome
// comes back as a Reply. A missing sku is reported with ShouldExit false, while the thrown
// exception and the panic both set it.
struct Reservation {
  std::string Sku;
  int64_t Quantity = 0;
  static constexpr auto Fields() {
    return cf::record::fields(
        cf::record::field("Sku", &Reservation::Sku).Json("sku"),
        cf::record::field("Quantity", &Reservation::Quantity).Json("quantity"));
  }
};

// [errors]
// An error type of its own: the report's Type is its name, "OutOfStock".
class OutOfStock : public cf::errors::ErrorValue {
 public:
  explicit OutOfStock(std::string sku) : sku_(std::move(sku)) {}
  std::string Error() const override { return "out of stock: " + sku_; }

 private:
  std::string sku_;
};

// The order of the checks decides the outcome: a kettle with quantity 5000 is reported as out of
// stock and never reaches the throw. Quantities from 0 to 1000 pass, both ends included.
std::pair<std::string, cf::errors::Error> reserve(const Reservation& r) {
  if (r.Sku.empty()) return {"", cf::errors::New("no sku")};  // Type "errorString"
  if (r.Sku == "kettle") return {"", std::make_shared<OutOfStock>(r.Sku)};
  if (r.Quantity > 1000) throw std::length_error("too many");  // a crash
  if (r.Quantity < 0) cf::Panic(r);                            // a crash showing a value
  return {"reserved " + r.Sku, nullptr};
}
// [/errors]

TEST(Reserve, EachFailureAndCrashAsTheHostSeesIt) {
  namespace test = cf::test;
  // With no quantity key the member keeps its default 0, which passes both limits.
  EXPECT_EQ(test::Invoke(reserve, R"({"sku":"tea"})").Payload, R"("reserved tea")");

  test::Reply reply = test::Invoke(reserve, "{}");
  EXPECT_EQ(reply.Error->Type, "errorString");
  EXPECT_EQ(reply.Error->Message, "no sku");
  EXPECT_FALSE(reply.Error->ShouldExit);

  reply = test::Invoke(reserve, R"({"sku":"kettle"})");
  EXPECT_EQ(reply.Error->Type, "OutOfStock");
  EXPECT_EQ(reply.Error->Message, "out of stock: kettle");

  reply = test::Invoke(reserve, R"({"sku":"tea","quantity":5000})");
  EXPECT_EQ(reply.Error->Type, "length_error");
  EXPECT_EQ(reply.Error->Message, "too many");
  EXPECT_TRUE(reply.Error->ShouldExit);
  // ASSERT ends the test here on an empty trace, so the lines below never index element 0 of
  // nothing.
  ASSERT_FALSE(reply.Error->StackTrace.empty());
  EXPECT_EQ(reply.Error->StackTrace[0]->Label, "reserve");
  EXPECT_EQ(reply.Error->StackTrace[0]->Path, "samples/errors.cc");

  reply = test::Invoke(reserve, R"({"sku":"tea","quantity":-1})");
  EXPECT_EQ(reply.Error->Type, "Reservation");
  // The message shows the panicked record's values in field order, sku then quantity.
  EXPECT_EQ(reply.Error->Message, "{tea -1}");
  EXPECT_TRUE(reply.Error->ShouldExit);
}

}  // namespace failures
