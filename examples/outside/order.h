// An order-pricing function: the event is an order (a customer record and
// a list of lines), the reply is a receipt. Kept in a header so that the
// program (main.cc) and its tests (order_test.cc) share it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/text/format.h"

// Every name of the runtime is inside namespace cloudfunction.
namespace cf = cloudfunction;

// Each member's own name is its JSON key: CLOUDFUNCTION_FIELDS names every
// member once.
struct Customer {
  std::string name;
  std::string email;
  CLOUDFUNCTION_FIELDS(Customer, name, email)
};

struct Line {
  std::string sku;
  int64_t quantity = 0;
  int64_t price_cents = 0;
  CLOUDFUNCTION_FIELDS(Line, sku, quantity, price_cents)
};

// The event: {"id":"A1","customer":{"name":"Ann"},"lines":[{"sku":"tea","quantity":2,...}]}
struct Order {
  std::string id;
  Customer customer;
  std::vector<Line> lines;
  CLOUDFUNCTION_FIELDS(Order, id, customer, lines)
};

// The reply. note is left out of the JSON when it is empty: a field list
// written out, each field still named after its member.
struct Receipt {
  std::string order_id;
  std::string greeting;
  int64_t items = 0;
  int64_t total_cents = 0;
  std::string request_id;
  std::string note;

  static constexpr auto Fields() {
    return cf::record::fields(
        CLOUDFUNCTION_FIELD(Receipt, order_id), CLOUDFUNCTION_FIELD(Receipt, greeting),
        CLOUDFUNCTION_FIELD(Receipt, items), CLOUDFUNCTION_FIELD(Receipt, total_cents),
        CLOUDFUNCTION_FIELD(Receipt, request_id), CLOUDFUNCTION_FIELD(Receipt, note).OmitEmpty());
  }
};

inline constexpr int64_t kFreeDeliveryCents = 1500;

inline std::pair<Receipt, cf::errors::Error> price(const cf::functioncontext::ContextPtr& ctx,
                                                   const Order& order) {
  if (order.lines.empty()) return {{}, cf::errors::New("order " + order.id + " has no lines")};
  Receipt receipt;
  receipt.order_id = order.id;
  receipt.greeting = cf::text::Sprintf("Thank you, %s!", order.customer.name);
  for (const Line& line : order.lines) {
    if (line.quantity <= 0)
      return {{},
              cf::errors::New(cf::text::Sprintf("line %s: quantity %d", line.sku, line.quantity))};
    receipt.items += line.quantity;
    receipt.total_cents += line.quantity * line.price_cents;
  }
  // What the host said about this invocation.
  if (auto lc = cf::functioncontext::FromContext(*ctx)) receipt.request_id = lc->RequestID;
  // A handler that has run out of time says so rather than answer late.
  if (cf::errors::Error err = ctx->Err()) return {{}, err};
  if (receipt.total_cents >= kFreeDeliveryCents) receipt.note = "free delivery";
  cf::text::Println("priced order", order.id, "for", order.customer.name);
  return {receipt, nullptr};
}
