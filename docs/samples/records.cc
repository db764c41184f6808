// Events and replies are records: plain structs with a field list.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "record/record.h"

namespace records {

// [records]
struct Address {
  std::string City;
  std::string Zip;

  static constexpr auto Fields() {
    return record::fields(record::field("City", &Address::City).Json("city"),
                          record::field("Zip", &Address::Zip).Json("zip"));
  }
};

struct Profile {
  std::string Name;                           // key "Name": none declared
  int64_t Age = 0;                            // a JSON number
  bool Admin = false;                         // true or false
  double Score = 0;                           // any JSON number
  std::vector<std::string> Tags;              // a JSON array
  std::map<std::string, std::string> Labels;  // an object of texts ({} when empty)
  std::optional<Address> Home;                // absent (null) unless given
  record::Bytes Avatar;                       // bytes travel as Base64 text
  std::string Nickname;                       // left out of JSON when empty
  std::string Secret;                         // never read from or written to JSON

  static constexpr auto Fields() {
    using P = Profile;
    return record::fields(record::field("Name", &P::Name),
                          record::field("Age", &P::Age).Json("age"),
                          record::field("Admin", &P::Admin).Json("admin"),
                          record::field("Score", &P::Score).Json("score"),
                          record::field("Tags", &P::Tags).Json("tags"),
                          record::field("Labels", &P::Labels).Json("labels"),
                          record::field("Home", &P::Home).Json("home"),
                          record::field("Avatar", &P::Avatar).Json("avatar"),
                          record::field("Nickname", &P::Nickname).Json("nickname").OmitEmpty(),
                          record::field("Secret", &P::Secret).JsonSkip());
  }
};
// [/records]

TEST(Records, KeysTypesAndMarkers) {
  Profile p;
  // Keys match exactly first, then without regard to case; unknown keys are
  // ignored, and a JSON null leaves a field as it is.
  ASSERT_EQ(json::Unmarshal(R"({"name":"Ann","AGE":41,"tags":["a","b"],"home":{"city":"Oslo"},)"
                            R"("avatar":"AQI=","Secret":"x","other":1,"score":null})",
                            p),
            nullptr);
  EXPECT_EQ(p.Name, "Ann");
  EXPECT_EQ(p.Age, 41);
  ASSERT_TRUE(p.Home.has_value());
  EXPECT_EQ(p.Home->City, "Oslo");
  EXPECT_EQ(p.Avatar, (record::Bytes{1, 2}));
  EXPECT_EQ(p.Secret, "");

  std::string out;
  ASSERT_EQ(json::Marshal(p, out), nullptr);
  EXPECT_EQ(out, R"({"Name":"Ann","age":41,"admin":false,"score":0,"tags":["a","b"],"labels":{},)"
                 R"("home":{"city":"Oslo","zip":""},"avatar":"AQI="})");
}

}  // namespace records
