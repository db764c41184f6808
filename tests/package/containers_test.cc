// The standard containers a handler's event and reply may hold, read from
// JSON and written again through the harness: sets and std::array as
// arrays, unordered maps as objects, with written output that does not
// depend on hash order.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cloudfunction/checked.h"
#include "cloudfunction/errors/error.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/testing.h"

namespace test = cloudfunction::test;
using cloudfunction::errors::Error;

namespace {

// Sends JSON events through a handler that returns its argument, so each case tests reading and
// writing together. Inventory holds one field per kind of container, with Point as a record inside
// a hashed set. A case gives an event and the text wanted back, which is either the payload or the
// message of the failure. The handler keeps nothing between calls, so the cases are independent of
// each other.
struct Point {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const Point&) const = default;
  CLOUDFUNCTION_FIELDS(Point, x, y)
};
struct PointHash {
  std::size_t operator()(const Point& p) const {
    // Points that compare equal hash equal, as the set requires. The shift keeps swapped
    // coordinates apart: where std::hash returns its argument, {1,5} gives 1 ^ 10 = 11 and {5,1}
    // gives 5 ^ 2 = 7, while without it both would give 4.
    return std::hash<int64_t>()(p.x) ^ (std::hash<int64_t>()(p.y) << 1);
  }
};

struct Inventory {
  std::set<std::string> tags;
  std::multiset<int64_t> counts;
  std::unordered_set<int64_t> ids;
  std::unordered_set<Point, PointHash> spots;
  std::unordered_map<std::string, std::deque<int64_t>> stock;
  // The braces zero the elements; without them a default-initialised Inventory would hold
  // indeterminate numbers. The short-array case relies on zeros for what the event leaves out.
  std::array<int64_t, 3> rgb{};
  std::list<std::string> notes;
  // Being optional, this is written as null when unset, whereas an empty stock is written as {}.
  std::optional<std::unordered_map<std::string, std::string>> labels;
  CLOUDFUNCTION_FIELDS(Inventory, tags, counts, ids, spots, stock, rgb, notes, labels)
};

// What an empty Inventory writes: every container empty, the array zero.
constexpr const char* kEmpty =
    R"({"tags":[],"counts":[],"ids":[],"spots":[],"stock":{},"rgb":[0,0,0],"notes":[],)"
    R"("labels":null})";

TEST(StandardContainers, ReadAndWrittenThroughTheHarness) {
  auto echo = [](const Inventory& in) { return std::pair<Inventory, Error>{in, nullptr}; };
  static_assert(cloudfunction::CheckHandler<decltype(echo)>);
  struct Case {
    const char* name;
    const char* event;
    std::string want;  // the payload, or the failure's message
  };
  // In the first case the sets drop repeats while the multiset keeps both 3s. The ids come back as
  // -1, 9, 10, in numeric order; sorted as text, 10 would come before 9. In the failing cases the
  // message names the type at the point of failure: the list type if the whole value is wrong, the
  // element type if one element is.
  const Case cases[] = {
      {"each container, out of order and repeated",
       R"({"tags":["b","a","b"],"counts":[3,1,3],"ids":[10,9,-1,9],)"
       R"("spots":[{"x":2,"y":0},{"x":1,"y":5},{"x":1,"y":5}],)"
       R"("stock":{"pear":[2,1],"apple":[],"fig":[7]},"rgb":[255,128,0],)"
       R"("notes":["z","a"],"labels":{"k2":"v","k1":"w"}})",
       R"({"tags":["a","b"],"counts":[1,3,3],"ids":[-1,9,10],)"
       R"("spots":[{"x":1,"y":5},{"x":2,"y":0}],)"
       R"("stock":{"apple":[],"fig":[7],"pear":[2,1]},"rgb":[255,128,0],)"
       R"("notes":["z","a"],"labels":{"k1":"w","k2":"v"}})"},
      {"a short array leaves the rest zero", R"({"rgb":[9]})",
       R"({"tags":[],"counts":[],"ids":[],"spots":[],"stock":{},"rgb":[9,0,0],"notes":[],)"
       R"("labels":null})"},
      {"a long array's extra elements are skipped", R"({"rgb":[1,2,3,4,{"x":1}]})",
       R"({"tags":[],"counts":[],"ids":[],"spots":[],"stock":{},"rgb":[1,2,3],"notes":[],)"
       R"("labels":null})"},
      {"null for each", R"({"tags":null,"ids":null,"stock":null,"rgb":null,"labels":null})",
       kEmpty},
      {"an object where a set goes", R"({"tags":{"a":1}})",
       "json: cannot unmarshal object into record field Inventory.tags of type []string"},
      {"a wrong element in a set", R"({"ids":[1,"2"]})",
       "json: cannot unmarshal string into record field Inventory.ids of type int64"},
      {"an array where an unordered map goes", R"({"stock":[1]})",
       "json: cannot unmarshal array into record field Inventory.stock of type "
       "map[string][]int64"},
      {"a wrong element in a map's list", R"({"stock":{"a":[true]}})",
       "json: cannot unmarshal bool into record field Inventory.stock of type int64"},
      {"a text where the array goes", R"({"rgb":"red"})",
       "json: cannot unmarshal string into record field Inventory.rgb of type [3]int64"},
      {"a number that is not an integer in the array", R"({"rgb":[1,1e3]})",
       "json: cannot unmarshal number 1e3 into record field Inventory.rgb of type int64"},
      {"a wrong value in an optional unordered map", R"({"labels":{"a":1}})",
       "json: cannot unmarshal number into record field Inventory.labels of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Reply reply = test::Invoke(echo, c.event);
    // The branch follows the actual outcome, so a case needs no flag for success. If an event
    // meant to fail is accepted, its payload is compared with the message and the test still
    // fails.
    if (reply.Ok()) {
      EXPECT_EQ(reply.Payload, c.want);
    } else {
      EXPECT_EQ(reply.Error->Message, c.want);
      EXPECT_EQ(reply.Error->Type, "UnmarshalTypeError");
    }
  }
}

}  // namespace
