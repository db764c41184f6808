#include "cloudfunction/entry.h"

// Every name of the runtime is inside namespace cloudfunction.
namespace cf = cloudfunction;

struct Order {
  std::string Item;
  static constexpr auto Fields() {
    return cf::record::fields(cf::record::field("Item", &Order::Item).Json("item"));
  }
};

std::pair<std::string, cf::errors::Error> handle(const cf::functioncontext::ContextPtr& /*ctx*/,
                                                 const Order& order) {
  return {"ordered " + order.Item, nullptr};
}

int main() { cloudfunction::Start(handle); }
