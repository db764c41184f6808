#include "cloudfunction/entry.h"

struct Order {
  std::string Item;
  static constexpr auto Fields() {
    return record::fields(record::field("Item", &Order::Item).Json("item"));
  }
};

std::pair<std::string, errors::Error> handle(const functioncontext::ContextPtr& /*ctx*/,
                                             const Order& order) {
  return {"ordered " + order.Item, nullptr};
}

int main() { cloudfunction::Start(handle); }
