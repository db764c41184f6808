// Handlers that Start would reject, one per CF_CASE: each must fail to
// compile under the compile-time checks, with the run-time rejection's words
// (the checked_rejects_* tests in CMakeLists.txt name the words).
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "cloudfunction/checked.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/record/record.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace functioncontext = cloudfunction::functioncontext;
namespace record = cloudfunction::record;

struct Event {
  std::string Name;
  static constexpr auto Fields() { return record::fields(record::field("Name", &Event::Name)); }
};

using errors::Error;
using functioncontext::ContextPtr;

#if CF_CASE == 1
int main() { cloudfunction::StartChecked(nullptr); }
#elif CF_CASE == 2
int main() { cloudfunction::StartChecked(std::string("hello")); }
#elif CF_CASE == 3
std::tuple<int, int, Error> handler(ContextPtr, Event, int) { return {}; }
int main() { cloudfunction::StartChecked(handler); }
#elif CF_CASE == 4
std::pair<std::string, Error> handler(Event, Event) { return {}; }
int main() { cloudfunction::StartChecked(handler); }
#elif CF_CASE == 5
int main() {
  cloudfunction::StartChecked([](Event*, Event) -> Error { return nullptr; });
}
#elif CF_CASE == 6
std::tuple<int, std::string, Error> handler() { return {}; }
int main() { cloudfunction::StartChecked(handler); }
#elif CF_CASE == 7
std::pair<std::string, std::string> handler(const ContextPtr&) { return {}; }
int main() { cloudfunction::StartChecked(handler); }
#elif CF_CASE == 8
std::string handler() { return "no"; }
static_assert(cloudfunction::CheckHandler<decltype(handler)>);
int main() {}
#elif CF_CASE == 9
auto handler = [](auto event) { return event; };
static_assert(cloudfunction::CheckHandler<decltype(handler)>);
int main() {}
#elif CF_CASE == 10
// The event holds a record without a field list.
struct NoFieldList {
  int Count = 0;
};
struct Holder {
  std::string Name;
  NoFieldList Inner;
  CLOUDFUNCTION_FIELDS(Holder, Name, Inner)
};
int main() {
  cloudfunction::StartChecked([](const Holder&) {});
}
#elif CF_CASE == 11
// The reply is a class without a field list.
struct NoFieldList {
  int Count = 0;
};
int main() {
  cloudfunction::StartChecked([] { return std::pair<NoFieldList, Error>{}; });
}
#elif CF_CASE == 12
int main() {
  cloudfunction::StartChecked([](const ContextPtr&, Event*) {});
}
#elif CF_CASE == 13
int main() {
  cloudfunction::StartChecked([](std::string_view) {});
}
#elif CF_CASE == 14
int main() {
  cloudfunction::StartChecked([](std::shared_ptr<functioncontext::Context>, Event) {});
}
#elif CF_CASE == 15
// A container is walked to its element: a set of records without a field
// list.
struct NoFieldList {
  int Count = 0;
  bool operator<(const NoFieldList& other) const { return Count < other.Count; }
};
struct Shelf {
  std::set<NoFieldList> spots;
  CLOUDFUNCTION_FIELDS(Shelf, spots)
};
int main() {
  cloudfunction::StartChecked([](const Shelf&) {});
}
#elif CF_CASE == 16
// A map whose keys are not text has no JSON form.
struct Shelf {
  std::unordered_map<int, std::string> byId;
  CLOUDFUNCTION_FIELDS(Shelf, byId)
};
int main() {
  cloudfunction::StartChecked([] { return std::pair<Shelf, Error>{}; });
}
#else
#error "CF_CASE names no case"
#endif
