// The order function's tests, in process: each call goes through the same
// adapter and Invoke as under the host, without starting the program.
#include "order.h"

#include <gtest/gtest.h>

#include "cloudfunction/json/json.h"
#include "cloudfunction/testing.h"

// Every name of the runtime is inside namespace cloudfunction.
namespace cf = cloudfunction;

namespace test = cf::test;

TEST(Price, SumsTheLinesAndThanksTheCustomer) {
  test::Invocation facts;
  facts.RequestId = "req-7";
  const char* order = R"({
    "id": "A1",
    "customer": {"name": "Ann", "email": "ann@example.com"},
    "lines": [{"sku": "tea", "quantity": 2, "price_cents": 450},
              {"sku": "cake", "quantity": 1, "price_cents": 300}]
  })";
  test::Reply reply = test::Invoke(price, order, facts);
  ASSERT_TRUE(reply.Ok()) << reply.Error->Message;
  EXPECT_EQ(reply.Payload,
            R"({"order_id":"A1","greeting":"Thank you, Ann!","items":3,"total_cents":1200,)"
            R"("request_id":"req-7"})");
  EXPECT_EQ(reply.Stdout, "priced order A1 for Ann\n");

  // The reply reads back into the record.
  Receipt receipt;
  ASSERT_EQ(cf::json::Unmarshal(reply.Payload, receipt), nullptr);
  EXPECT_EQ(receipt.total_cents, 1200);
}

TEST(Price, RefusesAnOrderWithoutLines) {
  test::Reply reply = test::Invoke(price, R"({"id":"A2","lines":[]})");
  ASSERT_FALSE(reply.Ok());
  EXPECT_EQ(reply.Error->Type, "errorString");
  EXPECT_EQ(reply.Error->Message, "order A2 has no lines");
  EXPECT_EQ(reply.Payload, "");
}

TEST(Price, AnswersTooLateWithTheDeadline) {
  test::Invocation facts;
  facts.Timeout = std::chrono::seconds(-1);  // the deadline has passed already
  test::Reply reply = test::Invoke(price, R"({"id":"A3","lines":[{"quantity":1}]})", facts);
  ASSERT_FALSE(reply.Ok());
  EXPECT_EQ(reply.Error->Message, "context deadline exceeded");
}
