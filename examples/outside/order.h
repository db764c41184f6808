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

struct Customer {
  std::string Name;
  std::string Email;

  static constexpr auto Fields() {
    return cf::record::fields(cf::record::field("Name", &Customer::Name).Json("name"),
                              cf::record::field("Email", &Customer::Email).Json("email"));
  }
};

struct Line {
  std::string Sku;
  int64_t Quantity = 0;
  int64_t PriceCents = 0;

  static constexpr auto Fields() {
    return cf::record::fields(
        cf::record::field("Sku", &Line::Sku).Json("sku"),
        cf::record::field("Quantity", &Line::Quantity).Json("quantity"),
        cf::record::field("PriceCents", &Line::PriceCents).Json("price_cents"));
  }
};

// The event: {"id":"A1","customer":{"name":"Ann"},"lines":[{"sku":"tea","quantity":2,...}]}
struct Order {
  std::string Id;
  Customer Buyer;
  std::vector<Line> Lines;

  static constexpr auto Fields() {
    return cf::record::fields(cf::record::field("Id", &Order::Id).Json("id"),
                              cf::record::field("Buyer", &Order::Buyer).Json("customer"),
                              cf::record::field("Lines", &Order::Lines).Json("lines"));
  }
};

// The reply. Note is left out of the JSON when it is empty.
struct Receipt {
  std::string OrderId;
  std::string Greeting;
  int64_t Items = 0;
  int64_t TotalCents = 0;
  std::string RequestId;
  std::string Note;

  static constexpr auto Fields() {
    return cf::record::fields(
        cf::record::field("OrderId", &Receipt::OrderId).Json("order_id"),
        cf::record::field("Greeting", &Receipt::Greeting).Json("greeting"),
        cf::record::field("Items", &Receipt::Items).Json("items"),
        cf::record::field("TotalCents", &Receipt::TotalCents).Json("total_cents"),
        cf::record::field("RequestId", &Receipt::RequestId).Json("request_id"),
        cf::record::field("Note", &Receipt::Note).Json("note").OmitEmpty());
  }
};

inline constexpr int64_t kFreeDeliveryCents = 1500;

inline std::pair<Receipt, cf::errors::Error> price(const cf::functioncontext::ContextPtr& ctx,
                                                   const Order& order) {
  if (order.Lines.empty()) return {{}, cf::errors::New("order " + order.Id + " has no lines")};
  Receipt receipt;
  receipt.OrderId = order.Id;
  receipt.Greeting = cf::text::Sprintf("Thank you, %s!", order.Buyer.Name);
  for (const Line& line : order.Lines) {
    if (line.Quantity <= 0)
      return {{},
              cf::errors::New(cf::text::Sprintf("line %s: quantity %d", line.Sku, line.Quantity))};
    receipt.Items += line.Quantity;
    receipt.TotalCents += line.Quantity * line.PriceCents;
  }
  // What the host said about this invocation.
  if (auto lc = cf::functioncontext::FromContext(*ctx)) receipt.RequestId = lc->RequestID;
  // A handler that has run out of time says so rather than answer late.
  if (cf::errors::Error err = ctx->Err()) return {{}, err};
  if (receipt.TotalCents >= kFreeDeliveryCents) receipt.Note = "free delivery";
  cf::text::Println("priced order", order.Id, "for", order.Buyer.Name);
  return {receipt, nullptr};
}
