// Records named once: CLOUDFUNCTION_FIELDS inside a record,
// CLOUDFUNCTION_FIELD beside record::field in a written-out list, and
// CLOUDFUNCTION_FIELDS_OF for a type that cannot be changed. Each member's
// own name is its field name and JSON key, for every consumer of the list.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloudfunction/checked.h"
#include "cloudfunction/json/json.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/testing.h"
#include "cloudfunction/text/format.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace json = cloudfunction::json;
namespace record = cloudfunction::record;
namespace text = cloudfunction::text;

// A type of another library, which cannot be given a field list of its own.
namespace elsewhere {
struct Point {
  int64_t x = 0;
  int64_t y = 0;
};
}  // namespace elsewhere

CLOUDFUNCTION_FIELDS_OF(elsewhere::Point, x, y);

namespace {

struct Line {
  std::string sku;
  int64_t quantity = 0;
  CLOUDFUNCTION_FIELDS(Line, sku, quantity)
};

struct Order {
  std::string id;
  std::vector<Line> lines;
  std::optional<elsewhere::Point> at;
  std::map<std::string, std::string> tags;
  CLOUDFUNCTION_FIELDS(Order, id, lines, at, tags)
};

// Named fields mixed with one whose key differs and markers.
struct Mixed {
  std::string name;
  std::string nick;
  std::string secret;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return record::fields(CLOUDFUNCTION_FIELD(Mixed, name),
                          CLOUDFUNCTION_FIELD(Mixed, nick).OmitEmpty(),
                          CLOUDFUNCTION_FIELD(Mixed, secret).JsonSkip(),
                          record::field("Count", &Mixed::Count).Json("count"));
  }
};

static_assert(record::Record<elsewhere::Point>);
static_assert(record::fieldCount<Order>() == 4);
static_assert(std::get<1>(record::fieldsOf<Order>()).name == "lines");
static_assert(std::get<1>(record::fieldsOf<Order>()).member == &Order::lines);
static_assert(std::get<1>(record::fieldsOf<elsewhere::Point>()).key() == "y");

TEST(RecordsNamedOnce, KeysAreTheMembersOwnNamesBothWays) {
  struct Case {
    const char* name;
    std::string in;   // read into the record
    std::string out;  // the record written again
  };
  const Case cases[] = {
      {"full order",
       R"({"id":"A1","lines":[{"sku":"tea","quantity":2}],"at":{"x":3,"y":-4},"tags":{"b":"2","a":"1"}})",
       R"({"id":"A1","lines":[{"sku":"tea","quantity":2}],"at":{"x":3,"y":-4},"tags":{"a":"1","b":"2"}})"},
      {"keys in other case", R"({"ID":"A2","Lines":[{"SKU":"x"}]})",
       R"({"id":"A2","lines":[{"sku":"x","quantity":0}],"at":null,"tags":{}})"},
      {"empty", "{}", R"({"id":"","lines":[],"at":null,"tags":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Order order;
    ASSERT_EQ(json::Unmarshal(c.in, order), nullptr);
    std::string written;
    ASSERT_EQ(json::Marshal(order, written), nullptr);
    EXPECT_EQ(written, c.out);
  }
}

TEST(RecordsNamedOnce, MismatchNamesTheRecordAndTheMembersKey) {
  Order order;
  errors::Error err = json::Unmarshal(R"({"lines":[{"quantity":"two"}]})", order);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "json: cannot unmarshal string into record field Line.lines.quantity of type int64");
}

TEST(RecordsNamedOnce, NamedFieldsTakeMarkersAndMixWithDeclaredKeys) {
  Mixed m;
  ASSERT_EQ(json::Unmarshal(R"({"name":"n","secret":"s","count":3})", m), nullptr);
  EXPECT_EQ(m.secret, "");
  m.secret = "kept out";
  std::string written;
  ASSERT_EQ(json::Marshal(m, written), nullptr);
  EXPECT_EQ(written, R"({"name":"n","count":3})");
  EXPECT_EQ(text::Sprintf("%v", m), "{n  kept out 3}");
  EXPECT_EQ(text::Sprintf("%v", elsewhere::Point{1, 2}), "{1 2}");
}

TEST(RecordsNamedOnce, HandlerTakesAndReturnsThem) {
  auto handler = [](const Order& order) {
    return std::pair<elsewhere::Point, errors::Error>{
        {static_cast<int64_t>(order.lines.size()), order.lines.at(0).quantity}, nullptr};
  };
  static_assert(cloudfunction::CheckHandler<decltype(handler)>);
  cloudfunction::test::Reply reply =
      cloudfunction::test::Invoke(handler, R"({"lines":[{"quantity":5}]})");
  ASSERT_TRUE(reply.Ok()) << reply.Error->Message;
  EXPECT_EQ(reply.Payload, R"({"x":1,"y":5})");
}

}  // namespace
