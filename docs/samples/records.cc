// Events and replies are records: plain structs with a field list.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloudfunction/json/json.h"
#include "cloudfunction/record/record.h"

// Every name of the runtime is inside namespace cloudfunction.
namespace cf = cloudfunction;

// [records-elsewhere]
// A type that cannot be changed (another library's) gets its field list at
// global scope.
namespace geo {
struct Point {
  double lat = 0;
  double lon = 0;
};
}  // namespace geo

CLOUDFUNCTION_FIELDS_OF(geo::Point, lat, lon);
// [/records-elsewhere]

namespace records {

// [records]
// Each member's own name is its field name and JSON key.
struct Address {
  std::string city;
  std::string zip;
  CLOUDFUNCTION_FIELDS(Address, city, zip)
};

// Keys that differ from the names, and markers, take a list written out.

struct Profile {
  std::string Name;                           // key "Name": none declared
  int64_t Age = 0;                            // a JSON number
  bool Admin = false;                         // true or false
  double Score = 0;                           // any JSON number
  std::vector<std::string> Tags;              // a JSON array
  std::map<std::string, std::string> Labels;  // an object of texts ({} when empty)
  std::optional<Address> Home;                // absent (null) unless given
  cf::record::Bytes Avatar;                   // bytes travel as Base64 text
  std::string Nickname;                       // left out of JSON when empty
  std::string Secret;                         // never read from or written to JSON

  static constexpr auto Fields() {
    using P = Profile;
    return cf::record::fields(
        cf::record::field("Name", &P::Name), cf::record::field("Age", &P::Age).Json("age"),
        cf::record::field("Admin", &P::Admin).Json("admin"),
        cf::record::field("Score", &P::Score).Json("score"),
        cf::record::field("Tags", &P::Tags).Json("tags"),
        cf::record::field("Labels", &P::Labels).Json("labels"),
        cf::record::field("Home", &P::Home).Json("home"),
        cf::record::field("Avatar", &P::Avatar).Json("avatar"),
        cf::record::field("Nickname", &P::Nickname).Json("nickname").OmitEmpty(),
        cf::record::field("Secret", &P::Secret).JsonSkip());
  }
};
// [/records]

TEST(Records, KeysTypesAndMarkers) {
  Profile p;
  // Keys match exactly first, then without regard to case; unknown keys are
  // ignored, and a JSON null leaves a field as it is.
  ASSERT_EQ(cf::json::Unmarshal(R"({"name":"Ann","AGE":41,"tags":["a","b"],"home":{"city":"Oslo"},)"
                                R"("avatar":"AQI=","Secret":"x","other":1,"score":null})",
                                p),
            nullptr);
  EXPECT_EQ(p.Name, "Ann");
  EXPECT_EQ(p.Age, 41);
  ASSERT_TRUE(p.Home.has_value());
  EXPECT_EQ(p.Home->city, "Oslo");
  EXPECT_EQ(p.Avatar, (cf::record::Bytes{1, 2}));
  EXPECT_EQ(p.Secret, "");

  std::string out;
  ASSERT_EQ(cf::json::Marshal(p, out), nullptr);
  EXPECT_EQ(out, R"({"Name":"Ann","age":41,"admin":false,"score":0,"tags":["a","b"],"labels":{},)"
                 R"("home":{"city":"Oslo","zip":""},"avatar":"AQI="})");
}

TEST(Records, FieldsOfATypeDeclaredElsewhere) {
  geo::Point p;
  ASSERT_EQ(cf::json::Unmarshal(R"({"lat":59.9,"LON":10.75})", p), nullptr);
  std::string out;
  ASSERT_EQ(cf::json::Marshal(p, out), nullptr);
  EXPECT_EQ(out, R"({"lat":59.9,"lon":10.75})");
}

}  // namespace records
