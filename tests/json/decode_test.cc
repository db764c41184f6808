// Reading documents into records, maps, lists, references, text and
// numbers: key matching, null, type mismatches, unescaping.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "cloudfunction/errors/type_name.h"
#include "cloudfunction/json/json.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace json = cloudfunction::json;
namespace record = cloudfunction::record;

// At global scope, so its type text is "main.DefineEvent".
struct DefineEvent {
  std::string Key1;
  std::string Key2;
  static constexpr auto Fields() {
    // The name given to Json() is the one matched against documents and shown in mismatch
    // messages: a number under "key1" is reported against DefineEvent.key1, not DefineEvent.Key1.
    return record::fields(record::field("Key1", &DefineEvent::Key1).Json("key1"),
                          record::field("Key2", &DefineEvent::Key2).Json("key2"));
  }
};

namespace fixture {

// The named namespace matters: the mismatch tests expect this type to be written as
// "fixture.ClientApplication", while DefineEvent at global scope gets the prefix "main.".
struct ClientApplication {
  std::string InstallationID;
  std::string AppTitle;
  static constexpr auto Fields() {
    using T = ClientApplication;
    return record::fields(
        record::field("InstallationID", &T::InstallationID).Json("installation_id"),
        record::field("AppTitle", &T::AppTitle).Json("app_title"));
  }
};

struct ClientContext {
  ClientApplication Client;
  // The optional keeps three outcomes apart: a missing key leaves it as it was, null clears it,
  // and {} makes a map that is present but empty.
  std::optional<std::map<std::string, std::string>> Env;
  std::optional<std::map<std::string, std::string>> Custom;
  static constexpr auto Fields() {
    using T = ClientContext;
    // Client has no Json() name, so its key is "Client" itself. The documents below mostly write
    // "client", which reaches it by case folding, and the error path still says "Client".
    return record::fields(record::field("Client", &T::Client),
                          record::field("Env", &T::Env).Json("env"),
                          record::field("Custom", &T::Custom).Json("custom"));
  }
};

}  // namespace fixture

namespace {

// Read as a number within the range of its underlying type: 1 gives kGreen, while 256 does not fit
// uint8_t and is refused with the type text main.Color.
enum class Color : uint8_t { kRed, kGreen };

// One field for each scalar width. Error texts name the width and not the C++ spelling, so int
// appears as int32, double as float64 and float as float32. One test fills the record by position,
// so reordering the members changes what that test sets.
struct X {
  int8_t n = 0;
  uint8_t u = 0;
  int i = 0;
  int64_t big = 0;
  double d = 0;
  float f = 0;
  bool b = false;
  Color c = Color::kRed;
  static constexpr auto Fields() {
    return record::fields(record::field("n", &X::n), record::field("u", &X::u),
                          record::field("i", &X::i), record::field("big", &X::big),
                          record::field("d", &X::d), record::field("f", &X::f),
                          record::field("b", &X::b), record::field("c", &X::c));
  }
};

// Fields whose keys clash or differ by case folding. They are all std::string so that a single
// pointer-to-member type can name the expected field in the test table. The order of the members
// in Fields() is part of the test, since it settles which folded match wins.
struct Folding {
  std::string Name;   // declared before "name": wins folded matches
  std::string Exact;  // key "name": wins the exact one
  std::string K;
  std::string S;
  std::string Accent;
  std::string Sigma;
  // Skipped although it also has a JSON name: the key "secret" must be treated like an unknown one
  // and leave this empty.
  std::string Secret;
  static constexpr auto Fields() {
    using T = Folding;
    return record::fields(record::field("Name", &T::Name),
                          record::field("Exact", &T::Exact).Json("name"),
                          record::field("K", &T::K).Json("k"), record::field("S", &T::S).Json("s"),
                          record::field("Accent", &T::Accent).Json("\xc3\xa9t\xc3\xa9"),  // été
                          record::field("Sigma", &T::Sigma).Json("\xcf\x83"),             // σ
                          record::field("Secret", &T::Secret).Json("secret").JsonSkip());
  }
};

// Gathers the targets that own or may lack a value, to test what null, a fresh value and a value
// of the wrong kind do to each.
struct Holder {
  std::vector<int> List;
  std::optional<std::vector<int>> MaybeList;
  std::map<std::string, std::string> Map;
  std::unique_ptr<DefineEvent> Unique;
  std::shared_ptr<DefineEvent> Shared;
  std::optional<int> Maybe;
  std::map<std::string, std::vector<int64_t>> Lists;
  std::vector<std::unique_ptr<fixture::ClientApplication>> Apps;
  record::Bytes Data;
  // There is no JSON form for a function, so a number here is a mismatch. Null is still accepted
  // without an error.
  std::function<void()> Callback;
  static constexpr auto Fields() {
    using T = Holder;
    return record::fields(record::field("List", &T::List),
                          record::field("MaybeList", &T::MaybeList), record::field("Map", &T::Map),
                          record::field("Unique", &T::Unique), record::field("Shared", &T::Shared),
                          record::field("Maybe", &T::Maybe), record::field("Lists", &T::Lists),
                          record::field("Apps", &T::Apps), record::field("Data", &T::Data),
                          record::field("Callback", &T::Callback));
  }
};

// Maps success to "<nil>" so that tables can hold one expected string for both outcomes, and two
// results can be compared without testing either for null first.
std::string errorText(const errors::Error& e) { return e ? e->Error() : "<nil>"; }

// The greeting's payloads: what the event holds, or the error.
struct EventCase {
  std::string name;
  std::string payload;
  // Compared only when the case succeeds. Failing rows pass empty texts here just to reach the two
  // members that follow in the initializer.
  std::string key1, key2;
  std::string typeName = "";  // "" for success
  std::string message = "";
};

// A case by its name, as its test name, test listings and failures show it.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventTest : public testing::TestWithParam<EventCase> {};

// Runs once for each row of the Greeting suite below. An empty typeName picks the success branch,
// which checks the two fields; otherwise the error's type name and full message are checked.
TEST_P(EventTest, DecodesOrFails) {
  const EventCase& c = GetParam();
  DefineEvent event;
  errors::Error err = json::Unmarshal(c.payload, event);
  if (c.typeName.empty()) {
    // The streamed err->Error() is evaluated only if the assertion fails, which means err is not
    // null, so a success does not dereference a null error.
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(event.Key1, c.key1);
    EXPECT_EQ(event.Key2, c.key2);
  } else {
    // ASSERT rather than EXPECT, because the lines after it use err and must not run when it is
    // null.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(errors::getTypeName(err), c.typeName);
    EXPECT_EQ(err->Error(), c.message);
  }
}

// PrintToStringParamName builds the test names through PrintTo, so a row's name must be unique and
// made of letters, digits or underscores. In FirstMismatchReported "first" means document order:
// KEY2 comes before key1 in the input and is the one reported, although Key1 is declared first.
INSTANTIATE_TEST_SUITE_P(
    Greeting, EventTest,
    testing::Values(
        EventCase{"BothKeys", R"({"key1":"World","key2":"Hi"})", "World", "Hi"},
        EventCase{"KeysInOtherCase", R"({"KEY1":"a","Key2":"b"})", "a", "b"},
        EventCase{"EmptyObject", "{}", "", ""}, EventCase{"Null", "null", "", ""},
        EventCase{"NullKey", R"({"key1":null})", "", ""},
        EventCase{"RepeatedKeyTakesTheLast", R"({"key1":"a","key1":"b"})", "b", ""},
        EventCase{"UnknownKeySkipped", R"({"key1":"x","other":[1,{"y":null}]})", "x", ""},
        EventCase{"EscapesInText", R"({"key1":"a\"b\\c\nd"})", "a\"b\\c\nd", ""},
        EventCase{"NoPayload", "", "", "", "SyntaxError", "unexpected end of JSON input"},
        EventCase{"OnlySpaces", "  ", "", "", "SyntaxError", "unexpected end of JSON input"},
        EventCase{"TextAfterTheObject", R"({"key1":"a"} x)", "", "", "SyntaxError",
                  "invalid character 'x' after top-level value"},
        EventCase{"NumberForText", R"({"key1":5})", "", "", "UnmarshalTypeError",
                  "json: cannot unmarshal number into record field DefineEvent.key1 of type "
                  "string"},
        EventCase{"FirstMismatchReported", R"({"KEY2":true,"key1":5})", "", "",
                  "UnmarshalTypeError",
                  "json: cannot unmarshal bool into record field DefineEvent.key2 of type string"},
        EventCase{"ArrayForTheRecord", "[1,2]", "", "", "UnmarshalTypeError",
                  "json: cannot unmarshal array into value of type main.DefineEvent"},
        EventCase{"TextForTheRecord", R"("hi")", "", "", "UnmarshalTypeError",
                  "json: cannot unmarshal string into value of type main.DefineEvent"}),
    testing::PrintToStringParamName());

// Matching has two stages: an exact match among the fields, then a case-folded one in declaration
// order. So "name" reaches Exact although Name would fold to it and is declared earlier, and
// "NAME", which has no exact match, goes to Name.
TEST(Decode, KeysMatchExactlyFirstThenByCaseFolding) {
  struct Case {
    std::string doc;
    std::string Folding::*field;
  };
  const Case cases[] = {
      {R"({"name":"v"})", &Folding::Exact},  // exact match beats the earlier folded one
      {R"({"NAME":"v"})", &Folding::Name},   // folded: first in declaration order
      {R"({"nAmE":"v"})", &Folding::Name},
      {"{\"\xe2\x84\xaa\":\"v\"}", &Folding::K},  // KELVIN SIGN ~ k
      {"{\"\xc5\xbf\":\"v\"}", &Folding::S},      // LATIN SMALL LETTER LONG S ~ s
      {"{\"S\":\"v\"}", &Folding::S},
      {"{\"\xc3\x89T\xc3\x89\":\"v\"}", &Folding::Accent},  // ÉTÉ ~ été
      {"{\"\xce\xa3\":\"v\"}", &Folding::Sigma},            // Σ ~ σ
      {"{\"\xcf\x82\":\"v\"}", &Folding::Sigma},            // final ς ~ σ
      {R"({"\u004b":"v"})", &Folding::K},                   // keys are unescaped first
  };
  for (const Case& c : cases) {
    // A fresh target for each case, so that a "v" left by an earlier document cannot make a later
    // one pass.
    Folding target;
    ASSERT_EQ(json::Unmarshal(c.doc, target), nullptr) << c.doc;
    EXPECT_EQ(target.*c.field, "v") << c.doc;
  }

  // Near misses, unknown keys and skipped fields assign nothing.
  Folding target;
  // The third key spells its first é as e plus a combining accent, which folding does not join
  // into the single character. Sharp s does not fold to s, and "names" and "kk" are merely longer.
  // The "k" inside the unknown "kk" object must be skipped with it and not reach K.
  ASSERT_EQ(json::Unmarshal("{\"secret\":\"v\",\"names\":\"v\",\"e\xcc\x81t\xc3\xa9\":\"v\","
                            "\"\xc3\x9f\":\"v\",\"kk\":{\"k\":[1,\"v\"]}}",
                            target),
            nullptr);
  EXPECT_EQ(target.Name + target.Exact + target.K + target.S + target.Accent + target.Secret, "");
}

TEST(Decode, ClientContextFillsNestedRecordAndMaps) {
  fixture::ClientContext cc;
  // Filled beforehand to show that an object is merged into an existing map: "old" stays, "a" is
  // overwritten and new keys are added. A null value still makes an entry, so "b" ends up as an
  // empty text.
  cc.Env = std::map<std::string, std::string>{{"old", "kept"}, {"a", "replaced"}};
  ASSERT_EQ(json::Unmarshal(R"({"client":{"installation_id":"i","APP_TITLE":"t"},
      "env":{"a":"1","b":null,"a\u00e9":"2"},"custom":null})",
                            cc),
            nullptr);
  EXPECT_EQ(cc.Client.InstallationID, "i");
  EXPECT_EQ(cc.Client.AppTitle, "t");
  EXPECT_EQ(cc.Env, (std::map<std::string, std::string>{
                        {"old", "kept"}, {"a", "1"}, {"b", ""}, {"a\xc3\xa9", "2"}}));
  EXPECT_FALSE(cc.Custom.has_value());

  // Starts without maps, to tell a missing key from an empty object: {} leaves Env absent, while
  // "custom":{} creates an empty map in Custom.
  fixture::ClientContext empty;
  ASSERT_EQ(json::Unmarshal("{}", empty), nullptr);
  EXPECT_FALSE(empty.Env.has_value());
  ASSERT_EQ(json::Unmarshal(R"({"custom":{}})", empty), nullptr);
  EXPECT_EQ(empty.Custom, (std::map<std::string, std::string>{}));
}

TEST(Decode, NullLeavesValuesAndEmptiesMapsListsAndReferences) {
  Holder h;
  // Everything that null should clear first gets a value, since a null that was ignored would go
  // unnoticed on a fresh Holder.
  h.List = {1};
  h.MaybeList = std::vector<int>{1};
  h.Map = {{"a", "b"}};
  h.Unique = std::make_unique<DefineEvent>();
  h.Shared = std::make_shared<DefineEvent>();
  h.Maybe = 3;
  h.Data = {1, 2};
  ASSERT_EQ(json::Unmarshal(R"({"List":null,"MaybeList":null,"Map":null,"Unique":null,
      "Shared":null,"Maybe":null,"Data":null,"Callback":null})",
                            h),
            nullptr);
  EXPECT_TRUE(h.List.empty());
  EXPECT_FALSE(h.MaybeList.has_value());
  EXPECT_TRUE(h.Map.empty());
  EXPECT_EQ(h.Unique, nullptr);
  EXPECT_EQ(h.Shared, nullptr);
  EXPECT_FALSE(h.Maybe.has_value());
  EXPECT_TRUE(h.Data.empty());

  // Filled by position in the order of X's members. Unlike the containers above, scalars have no
  // empty state, so null must keep the old numbers and the old flag, just as it keeps the
  // top-level text below.
  X x{-1, 1, 1, 1, 1, 1, true, Color::kGreen};
  ASSERT_EQ(json::Unmarshal(R"({"n":null,"u":null,"i":null,"big":null,"d":null,"f":null,
      "b":null})",
                            x),
            nullptr);
  EXPECT_EQ(x.n, -1);
  EXPECT_EQ(x.i, 1);
  EXPECT_TRUE(x.b);
  std::string text = "kept";
  ASSERT_EQ(json::Unmarshal("null", text), nullptr);
  EXPECT_EQ(text, "kept");
}

TEST(Decode, StandardContainersOnASecondDocumentAndOnNull) {
  struct Shelf {
    std::set<std::string> tags;
    std::unordered_map<std::string, int> stock;
    std::array<int, 2> pair{};
    std::deque<int> queue;
    // Takes the place of a handwritten Fields(). The documents below use the member names
    // themselves as keys.
    CLOUDFUNCTION_FIELDS(Shelf, tags, stock, pair, queue)
  };
  Shelf s;
  ASSERT_EQ(json::Unmarshal(R"({"tags":["a"],"stock":{"x":1},"pair":[1,2],"queue":[1]})", s),
            nullptr);
  // Lists and sets are replaced, maps take the new keys (as std::map does),
  // the array is filled from the start again.
  ASSERT_EQ(json::Unmarshal(R"({"tags":["b"],"stock":{"y":2},"pair":[3]})", s), nullptr);
  EXPECT_EQ(s.tags, (std::set<std::string>{"b"}));
  EXPECT_EQ(s.stock, (std::unordered_map<std::string, int>{{"x", 1}, {"y", 2}}));
  // The second document gives one element for two places. The first becomes 3, and the second goes
  // back to 0 instead of keeping the 2 from the first document.
  EXPECT_EQ(s.pair, (std::array<int, 2>{3, 0}));
  // The second document has no "queue" key, so the contents read from the first one stay.
  EXPECT_EQ(s.queue, (std::deque<int>{1}));
  // Null empties what may grow and leaves the array as it is, as it leaves
  // a record.
  ASSERT_EQ(json::Unmarshal(R"({"tags":null,"stock":null,"pair":null,"queue":null})", s), nullptr);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_TRUE(s.stock.empty());
  EXPECT_EQ(s.pair, (std::array<int, 2>{3, 0}));
  EXPECT_TRUE(s.queue.empty());
}

TEST(Decode, ValuesAllocateReferencesAndReplaceLists) {
  Holder h;
  // Longer than the incoming list, so that elements left over from the old one would show: [1,2]
  // must give two elements, not three.
  h.List = {9, 9, 9};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; read by way of floating point it
  // would come back as 9007199254740992. The Base64 text ends in "/w==", which stands for the
  // single byte 255.
  errors::Error err = json::Unmarshal(R"({"List":[1,2],"MaybeList":[],"Unique":{"key1":"u"},
      "Shared":{"key2":"s"},"Maybe":7,"Lists":{"b":[2],"a":[-1,9007199254740993]},
      "Apps":[{"app_title":"one"},null],"Data":"AAEC/w=="})",
                                      h);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(h.List, (std::vector<int>{1, 2}));
  // An optional equals a plain vector only if it holds a value, so this also proves that [] made a
  // list that is present.
  EXPECT_EQ(h.MaybeList, std::vector<int>{});
  ASSERT_NE(h.Unique, nullptr);
  EXPECT_EQ(h.Unique->Key1, "u");
  ASSERT_NE(h.Shared, nullptr);
  EXPECT_EQ(h.Shared->Key2, "s");
  EXPECT_EQ(h.Maybe, 7);
  EXPECT_EQ(h.Lists, (std::map<std::string, std::vector<int64_t>>{{"a", {-1, 9007199254740993}},
                                                                  {"b", {2}}}));
  ASSERT_EQ(h.Apps.size(), 2u);
  EXPECT_EQ(h.Apps[0]->AppTitle, "one");
  // A null element keeps its place in the list as a null pointer; dropping it would shift the
  // positions of later elements.
  EXPECT_EQ(h.Apps[1], nullptr);
  EXPECT_EQ(h.Data, (record::Bytes{0, 1, 2, 255}));
}

TEST(Decode, NumbersFitTheirTargetsOrNameTheLiteral) {
  X x;
  // Values at the edge of what each type holds: the lowest int8 and int64, the highest uint8 and a
  // float close to its maximum. "-0" must be accepted as an integer.
  ASSERT_EQ(json::Unmarshal(R"({"n":-128,"u":255,"i":-0,"big":-9223372036854775808,
      "d":1e-400,"f":3.4028234e38,"b":true,"c":1})",
                            x),
            nullptr);
  EXPECT_EQ(x.n, -128);
  EXPECT_EQ(x.u, 255);
  EXPECT_EQ(x.big, INT64_MIN);
  EXPECT_EQ(x.d, 0.0);  // underflow reads as zero
  EXPECT_FLOAT_EQ(x.f, 3.4028234e38f);
  EXPECT_EQ(x.c, Color::kGreen);

  // The literal is quoted when a number meets a numeric target it does not fit; a wrong kind of
  // value names just the kind, as with the 0 given to a bool. For integers the written form counts
  // too: 1e2 is refused although its value, 100, would fit. 9223372036854775808 is one above the
  // int64 maximum.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"n":300})", "number 300 into record field X.n of type int8"},
      {R"({"u":-1})", "number -1 into record field X.u of type uint8"},
      {R"({"i":1.5})", "number 1.5 into record field X.i of type int32"},
      {R"({"i":1e2})", "number 1e2 into record field X.i of type int32"},
      {R"({"big":9223372036854775808})",
       "number 9223372036854775808 into record field X.big of type int64"},
      {R"({"d":1e400})", "number 1e400 into record field X.d of type float64"},
      {R"({"f":1e39})", "number 1e39 into record field X.f of type float32"},
      {R"({"i":"1"})", "string into record field X.i of type int32"},
      {R"({"b":0})", "number into record field X.b of type bool"},
      {R"({"c":256})", "number 256 into record field X.c of type main.Color"},
  };
  for (const auto& [doc, tail] : cases) {
    X target;
    EXPECT_EQ(errorText(json::Unmarshal(doc, target)), "json: cannot unmarshal " + tail) << doc;
  }
}

TEST(Decode, FirstMismatchWinsAndTheRestIsStillAssigned) {
  fixture::ClientContext cc;
  // Three members mismatch here: app_title, the entry "a" in env and the element in custom. Just
  // the first is returned, yet decoding carries on, so installation_id and env's "b", which come
  // after a mismatch, must still arrive.
  errors::Error err = json::Unmarshal(R"({"Client":{"app_title":5,"installation_id":"i"},
      "env":{"a":1,"b":"2"},"custom":[true],"unknown":{"x":[]}})",
                                      cc);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::getTypeName(err), "UnmarshalTypeError");
  // The text starts with the innermost record type and goes on with the path of fields from the
  // outermost one: ClientApplication, then Client.app_title.
  EXPECT_EQ(err->Error(),
            "json: cannot unmarshal number into record field ClientApplication.Client.app_title of "
            "type string");
  EXPECT_EQ(cc.Client.InstallationID, "i");
  ASSERT_TRUE(cc.Env.has_value());
  EXPECT_EQ(cc.Env->at("b"), "2");

  // The path and innermost record follow the fields entered, whatever the
  // spelling of the key in the input.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ENV":{"a":1}})", "number into record field ClientContext.env of type string"},
      {R"({"custom":"x"})",
       "string into record field ClientContext.custom of type map[string]string"},
      {R"({"client":7})",
       "number into record field ClientContext.Client of type fixture.ClientApplication"},
      {"[]", "array into value of type fixture.ClientContext"},
  };
  for (const auto& [doc, tail] : cases) {
    fixture::ClientContext target;
    EXPECT_EQ(errorText(json::Unmarshal(doc, target)), "json: cannot unmarshal " + tail) << doc;
  }
}

TEST(Decode, MismatchesNameNestedTypes) {
  // List positions and map keys are left out of the path, so an element of Apps is reported as
  // Apps.app_title. The type is that of the innermost target: in Lists, [true] fails on an int64,
  // but {} fails on the whole []int64. Vectors are written with [], pointers with *, and the
  // function type keeps its C++ spelling.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"List":{}})", "object into record field Holder.List of type []int32"},
      {R"({"Lists":{"a":[true]}})", "bool into record field Holder.Lists of type int64"},
      {R"({"Lists":{"a":{}}})", "object into record field Holder.Lists of type []int64"},
      {R"({"Apps":[{"app_title":[]}]})",
       "array into record field ClientApplication.Apps.app_title of type string"},
      {R"({"Apps":{}})",
       "object into record field Holder.Apps of type []*fixture.ClientApplication"},
      {R"({"Callback":1})",
       "number into record field Holder.Callback of type std::function<void ()>"},
      {R"({"Data":1})", "number into record field Holder.Data of type []uint8"},
  };
  for (const auto& [doc, tail] : cases) {
    Holder target;
    EXPECT_EQ(errorText(json::Unmarshal(doc, target)), "json: cannot unmarshal " + tail) << doc;
  }

  // With no record around the value there is no field path, so the message says "value of type",
  // both for an entry of the map and for the map itself.
  std::map<std::string, std::string> map;
  EXPECT_EQ(errorText(json::Unmarshal(R"({"a":1})", map)),
            "json: cannot unmarshal number into value of type string");
  EXPECT_EQ(errorText(json::Unmarshal("true", map)),
            "json: cannot unmarshal bool into value of type map[string]string");
  Holder h;
  // Bad Base64 has an error text of its own, without field or type. The position counts from the
  // start of the string's contents: in AA=A the byte at 3 should have been the second padding
  // sign.
  EXPECT_EQ(errorText(json::Unmarshal(R"({"Data":"AA=A"})", h)),
            "illegal base64 data at input byte 3");
}

TEST(Decode, StringsAreUnescaped) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {R"("\ud83d")", "\xef\xbf\xbd"},            // lone high
      {R"("\ude00x")", "\xef\xbf\xbdx"},          // lone low
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                                                         // high, then no low
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},   // high, then a pair
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},                              // every invalid byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // truncated sequence
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\"\xf0\x9f\x98\x80\\n\xc3\xa9\"", "\xf0\x9f\x98\x80\n\xc3\xa9"},
  };
  // Each also after a plain run that makes the string long, and before one,
  // which the decoder reads from the scanner's note on the string.
  const std::string run(300, 'r');
  for (const auto& [shortDoc, shortWant] : cases) {
    // Drops the surrounding quotes so that the contents can be set inside a longer string.
    const std::string inner = shortDoc.substr(1, shortDoc.size() - 2);
    // Three forms of each case: alone, after the 300-byte run and before it. The expected text
    // grows by the same run on the same side.
    for (const auto& [doc, want] :
         {std::pair(shortDoc, shortWant), std::pair("\"" + run + inner + "\"", run + shortWant),
          std::pair("\"" + inner + run + "\"", shortWant + run)}) {
      // Starts with other contents, so that text appended to the old value instead of replacing it
      // would fail.
      std::string text = "old";
      ASSERT_EQ(json::Unmarshal(doc, text), nullptr) << doc;
      EXPECT_EQ(text, want) << doc;
      // Map keys take the same path as keys matched against records.
      std::map<std::string, int> keyed;
      // The same string literal now serves as a key. The object has one member, so begin() is the
      // entry it made.
      ASSERT_EQ(json::Unmarshal("{" + doc + ":1}", keyed), nullptr) << doc;
      EXPECT_EQ(keyed.begin()->first, want) << doc;
    }
  }
  // Many malformed bytes make the text three times longer than the input.
  std::string text;
  // Each of the 1000 bytes becomes a three-byte replacement character, 3000 bytes in all, so the
  // input's length is no upper bound for the output's.
  ASSERT_EQ(json::Unmarshal("\"" + std::string(1000, '\xff') + "\"", text), nullptr);
  std::string replaced;
  for (int i = 0; i < 1000; ++i) replaced += "\xef\xbf\xbd";
  EXPECT_EQ(text, replaced);
}

TEST(Decode, LongStringsAmongSkippedAndMismatchedValues) {
  // Long strings the decoder passes over (unknown keys, a mismatched
  // value, an ignored array element) must not shift which note it takes
  // for the next one it reads.
  const std::string a(400, 'a'), b(500, 'b'), e = std::string(300, 'e') + "\\n\\u00e9";
  struct Case {
    std::string doc;
    std::string key1, key2;
    std::string error;
  };
  const Case cases[] = {
      {R"({"key1":")" + a + R"(","key2":")" + b + R"("})", a, b, "<nil>"},
      {R"({"skip":")" + a + R"(","key2":")" + b + R"(","other":[")" + a + R"("]})", "", b, "<nil>"},
      {R"({")" + a + R"(":")" + b + R"(","KEY1":")" + e + R"("})",
       std::string(300, 'e') + "\n\xc3\xa9", "", "<nil>"},
      {R"({"x":{"y":[")" + a + R"(",")" + e + R"("]},"key2":")" + a + R"("})", "", a, "<nil>"},
  };
  for (const Case& c : cases) {
    DefineEvent event;
    EXPECT_EQ(errorText(json::Unmarshal(c.doc, event)), c.error) << c.doc;
    EXPECT_EQ(event.Key1, c.key1) << c.doc;
    EXPECT_EQ(event.Key2, c.key2) << c.doc;
  }

  // Its "n" is given a long string that an int cannot take. The text and the map that follow must
  // still get their own strings after the decoder has passed over that one.
  struct Mixed {
    int Number = 0;
    std::string Text;
    std::map<std::string, std::string> Map;
    static constexpr auto Fields() {
      // The first argument of record::field is the key when no Json() name is given, whatever the
      // member is called. The error below therefore says Mixed.n and not Mixed.Number.
      return record::fields(record::field("n", &Mixed::Number), record::field("t", &Mixed::Text),
                            record::field("m", &Mixed::Map));
    }
  };
  Mixed m;
  EXPECT_EQ(
      errorText(json::Unmarshal(
          R"({"n":")" + a + R"(","t":")" + e + R"(","m":{")" + b + R"(":")" + a + R"("}})", m)),
      "json: cannot unmarshal string into record field Mixed.n of type int32");
  EXPECT_EQ(m.Text, std::string(300, 'e') + "\n\xc3\xa9");
  EXPECT_EQ(m.Map, (std::map<std::string, std::string>{{b, a}}));
}

// A record of every kind of field a plain string can meet.
struct Plain {
  std::string Text;
  int Number = 0;
  bool Flag = false;
  std::optional<std::string> Maybe;
  record::Bytes Data;
  DefineEvent Nested;
  std::string Hidden;
  static constexpr auto Fields() {
    using T = Plain;
    // "Text" and "Maybe" can take a plain string as it is, "Data" takes it as Base64, and the
    // number, the flag and the nested record must refuse it. "h" names a skipped field, so its
    // value is ignored.
    return record::fields(record::field("Text", &T::Text), record::field("n", &T::Number),
                          record::field("Flag", &T::Flag), record::field("Maybe", &T::Maybe),
                          record::field("Data", &T::Data), record::field("Nested", &T::Nested),
                          record::field("Hidden", &T::Hidden).Json("h").JsonSkip());
  }
};

bool same(const DefineEvent& a, const DefineEvent& b) {
  return a.Key1 == b.Key1 && a.Key2 == b.Key2;
}
// Nested is compared apart from the tuple because DefineEvent has no operator== that std::tie
// could use. A field added to Plain must be added here too, or a difference in it would go unseen.
bool same(const Plain& a, const Plain& b) {
  return std::tie(a.Text, a.Number, a.Flag, a.Maybe, a.Data, a.Hidden) ==
             std::tie(b.Text, b.Number, b.Flag, b.Maybe, b.Data, b.Hidden) &&
         same(a.Nested, b.Nested);
}

// Unmarshal reads an object of plain strings in one walk; anything else it
// hands to the full check and the decoder. Either way, a document must give
// the very value and error that the two passes give, from a target that
// already holds something.
template <class T>
void expectAsTwoPasses(const std::string& doc, const T& before) {
  // Both readers start from equal copies, so that whatever a document leaves untouched must also
  // agree at the end.
  T fast = before, full = before;
  const errors::Error fastErr = json::Unmarshal(doc, fast);
  const errors::Error fullErr = json::detail::unmarshalInTwoPasses(doc, full);
  EXPECT_EQ(errorText(fastErr), errorText(fullErr)) << doc;
  EXPECT_TRUE(same(fast, full)) << doc;
}

TEST(Decode, PlainObjectsReadInOneWalkAsInTwoPasses) {
  const std::string run(300, 'r');
  std::string many = "{", tooMany = "{";
  // Builds 16 members in one text and 17 in the other, to stand on both sides of the most that one
  // walk takes. The keys go round key0, key1 and key2, so they repeat and the last wins: Key1 ends
  // as v13 with 16 members and as v16 with 17.
  for (int i = 0; i < 17; ++i) {
    std::string member = std::string(i > 0 ? "," : "") + R"("key)" + std::to_string(i % 3) +
                         R"(":"v)" + std::to_string(i) + R"(")";
    if (i < 16) many += member;
    tooMany += member;
  }
  many += "}";
  tooMany += "}";
  struct Case {
    std::string doc;
    bool plain;  // read in one walk
  };
  const Case cases[] = {
      {R"({"key1":"World","key2":"Hi"})", true},
      {" \t{ \"key1\" :\n\"a\" ,\r\"key2\":\"\" } \n", true},
      {"{}", true},
      {" { } ", true},
      {R"({"KEY1":"a","Key2":"b","other":"c"})", true},
      {R"({"key1":"a","key1":"b"})", true},
      {R"({"key1":")" + run + R"(","key2":"~\u007f"})", false},
      {"{\"key1\":\"" + run + "\x7f\"}", true},
      {many, true},
      {tooMany, false},
      // Escapes, other bytes and other values: the full reader's way.
      {R"({"key1":"a\"b"})", false},
      {R"({"key1":")" + run + R"(\n"})", false},
      {"{\"key1\":\"\xc3\xa9t\xc3\xa9\"}", false},
      {"{\"\xc3\x89T\xc3\x89\":\"x\",\"key2\":\"y\"}", false},
      {R"({"key1":null,"key2":"b"})", false},
      {R"({"key1":5})", false},
      {R"({"key1":{"key2":"x"}})", false},
      {R"(["key1","a"])", false},
      {R"("key1")", false},
      // Malformed: the syntax error, and the target as it was.
      {"{\"key1\":\"a\tb\"}", false},
      {"{\"key1\":\"a\x01\"}", false},
      {R"({"key1":"a")", false},
      {R"({"key1":"a)", false},
      {R"({"key1")", false},
      {R"({"key1":)", false},
      {R"({"key1":"a",})", false},
      {R"({"key1":"a",)", false},
      {R"({"key1" "a"})", false},
      {R"({"key1":"a""key2":"b"})", false},
      {R"({"key1":"a"}})", false},
      {R"({"key1":"a"} x)", false},
      {R"({"key1":"a"}{})", false},
      {"{", false},
      {"", false},
      {std::string("{\"key1\":\"a\"}\0", 13), false},
  };
  for (const Case& c : cases) {
    json::detail::FlatObject object;
    // Checks which way was taken. The comparison after it would also pass if the scan refused
    // everything, since both sides would then use the same two passes.
    EXPECT_EQ(json::detail::scanFlatObject(c.doc, object), c.plain) << c.doc;
    expectAsTwoPasses(c.doc, DefineEvent{"before-1", "before-2"});
  }

  // Plain strings into fields of other kinds: read through the decoder,
  // with its mismatches (the first one returned) and Base64 errors.
  const std::string plainCases[] = {
      R"({"Text":"t","Maybe":"m","Data":"AAEC","h":"s"})",
      R"({"TEXT":"t","n":"5","flag":"x"})",
      R"({"Flag":"x","n":"5","Text":"t"})",
      R"({"Nested":"x","Text":"t"})",
      R"({"Data":"AA=A","n":"5"})",
      R"({"Data":"A","Text":")" + run + R"("})",
  };
  // Each value differs from what the documents carry, so it shows which fields were written and
  // which were left alone. Hidden must stay "kept" although one document has its key.
  Plain before;
  before.Text = "old";
  before.Number = 7;
  before.Maybe = "old";
  before.Data = {9};
  before.Hidden = "kept";
  for (const std::string& doc : plainCases) {
    json::detail::FlatObject object;
    // The scan looks at the document alone, so strings meant for a number or a nested record still
    // count as plain; the mismatch comes up later, when the fields are assigned.
    EXPECT_TRUE(json::detail::scanFlatObject(doc, object)) << doc;
    expectAsTwoPasses(doc, before);
  }
}

// A recursive record: each level is an object and an array.
struct Tree {
  // A vector of the type still being defined is allowed since C++17, and it lets a record hold
  // itself without a pointer.
  std::vector<Tree> kids;
  static constexpr auto Fields() { return record::fields(record::field("kids", &Tree::kids)); }
};

TEST(Decode, DeepestAcceptedNestingDecodesOnAThread) {
  std::string doc;
  const int kLevels = 5000;  // 10000 brackets deep
  // Opens every level before the second loop closes them, so the innermost "kids" is an empty
  // list.
  for (int i = 0; i < kLevels; ++i) doc += "{\"kids\":[";
  for (int i = 0; i < kLevels; ++i) doc += "]}";
  errors::Error err;
  int depth = 0;
  // On a thread of its own, whose stack (8 MB by default) is what calls get.
  std::thread worker([&] {
    // Lives inside the thread, so the nested destructors run on that stack as well as the
    // decoding.
    Tree tree;
    err = json::Unmarshal(doc, tree);
    // Counts the steps from the root down to the tree without children. The root itself is not
    // counted, so 5000 levels give 4999.
    for (const Tree* t = &tree; !t->kids.empty(); t = &t->kids[0]) ++depth;
  });
  // The thread writes err and depth through references, so they may be read only after the join.
  worker.join();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(depth, kLevels - 1);
}

}  // namespace
