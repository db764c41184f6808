// Writing values: string escaping, number forms, Base64, map and record
// layout, and the writer's errors.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloudfunction/errors/type_name.h"
#include "cloudfunction/json/json.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace json = cloudfunction::json;
namespace record = cloudfunction::record;

namespace cloudfunction::messages {
// Placed in a nested namespace to test type text: for this record just the last namespace is kept,
// as in "messages.Reply".
struct Reply {
  std::string Text;
  // Has no JSON form, so writing a Reply fails after Text was handled, and the error names this
  // field's type instead of the record's.
  std::complex<double> Odd;
  static constexpr auto Fields() {
    return record::fields(record::field("Text", &Reply::Text), record::field("Odd", &Reply::Odd));
  }
};
}  // namespace cloudfunction::messages

namespace {

// The written text, or the error. Every value is also written into payload
// bytes (as replies are), which must come out the same, empty on error.
template <class T>
std::string marshal(const T& value) {
  // Old contents in both targets show that Marshal replaces them instead of appending, and that
  // they do not survive an error.
  std::string out = "junk";
  errors::Error err = json::Marshal(value, out);
  record::Bytes bytes{'j', 'u', 'n', 'k'};
  errors::Error bytesErr = json::Marshal(value, bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), out);
  EXPECT_EQ(bytesErr ? bytesErr->Error() : "", err ? err->Error() : "");
  // The prefix keeps a failure from being mistaken for written text, so one expected string covers
  // both outcomes.
  return err ? "error: " + err->Error() : out;
}

TEST(Encode, StringsAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello World!", R"("Hello World!")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"\r\t", R"("\r\t")"},
      {std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<x&y>", R"("\u003cx\u0026y\u003e")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"\x7f/\xc3\xa9\xf0\x9f\x98\x80", "\"\x7f/\xc3\xa9\xf0\x9f\x98\x80\""},  // raw
      {"a\xff"
       "b\xe2\x82",
       R"("a\ufffdb\ufffd\ufffd")"},  // each invalid byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(marshal(text), want);
  // The argument is an array of eight chars here, and its closing NUL must not be written.
  EXPECT_EQ(marshal("literal"), R"("literal")");
}

TEST(Encode, FloatsTakeTheShortestForm) {
  // The rows mark where the notation changes: 1e20 is written out and 1e21 takes an exponent,
  // 0.000001 is written out and 1e-7 is not. Negative zero keeps its sign.
  const std::pair<double, std::string> doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [v, want] : doubles) EXPECT_EQ(marshal(v), want) << want;
  // The digits are the fewest that identify the value as a float. Widened to double first, 0.1f
  // would come out as 0.10000000149011612.
  const std::pair<float, std::string> floats[] = {
      {0.1f, "0.1"},
      {1.0f / 3, "0.33333334"},
      {1e21f, "1e+21"},
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
  };
  for (const auto& [v, want] : floats) EXPECT_EQ(marshal(v), want) << want;
}

TEST(Encode, NonFiniteFloatsAreUnsupportedValues) {
  const std::pair<double, std::string> cases[] = {
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, word] : cases) {
    std::string out = "junk";
    // The bad value is second, so the error arises after the list has been started. The output
    // must be empty all the same, with no "[1," left in it.
    errors::Error err = json::Marshal(std::vector<double>{1, v}, out);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "json: unsupported value: " + word);
    EXPECT_EQ(errors::getTypeName(err), "UnsupportedValueError");
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(marshal(std::numeric_limits<float>::quiet_NaN()),
            "error: json: unsupported value: NaN");
  // A long double is written at double width, where this one is infinite.
  EXPECT_EQ(marshal(0.1L), "0.1");
  EXPECT_EQ(marshal(-1e400L), "error: json: unsupported value: -Inf");
}

TEST(Encode, ScalarsListsAndMaps) {
  EXPECT_EQ(marshal(true), "true");
  EXPECT_EQ(marshal(int8_t{-128}), "-128");
  EXPECT_EQ(marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(marshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(marshal(nullptr), "null");
  EXPECT_EQ(marshal(std::vector<int>{}), "[]");
  EXPECT_EQ(marshal(std::vector<bool>{true, false}), "[true,false]");
  EXPECT_EQ(marshal(std::optional<std::vector<int>>{}), "null");
  EXPECT_EQ(marshal(std::map<std::string, std::string>{}), "{}");
  EXPECT_EQ(marshal(std::optional<std::map<std::string, std::string>>{}), "null");
  EXPECT_EQ(marshal(std::unique_ptr<int>{}), "null");
  EXPECT_EQ(marshal(std::make_shared<std::string>("s")), R"("s")");
  // Keys in ascending byte order; keys are escaped like any text.
  std::map<std::string, int> map{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"<", 5}};
  // The order is that of the raw keys, before escaping: "<" is byte 0x3c and comes before "B" at
  // 0x42. Sorted by its escaped form, which starts with a backslash at 0x5c, it would come after
  // "B".
  EXPECT_EQ(marshal(map), "{\"\\u003c\":5,\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}");
  // The unordered containers are written in the same order as the ordered
  // ones; a NaN among floats sorts without harm and is refused.
  EXPECT_EQ(marshal(std::unordered_map<std::string, int>(map.begin(), map.end())), marshal(map));
  // This map iterates from the highest key down, so writing it in its own order would not match.
  EXPECT_EQ(marshal(std::map<std::string, int, std::greater<>>(map.begin(), map.end())),
            marshal(map));
  EXPECT_EQ(marshal(std::unordered_set<double>{2.5, -1, 1e300, 0}), "[-1,0,2.5,1e+300]");
  EXPECT_EQ(marshal(std::unordered_set<double>{1, std::nan(""), 0, 3, 2}),
            "error: json: unsupported value: NaN");
  EXPECT_EQ(marshal(std::unordered_multiset<bool>{true, false, true}), "[false,true,true]");
  EXPECT_EQ(marshal(std::array<int, 0>{}), "[]");
  EXPECT_EQ(marshal(std::deque<bool>{true, false}), "[true,false]");
}

TEST(Encode, BytesAreBase64AndReadBack) {
  // The rows cover each remainder by three: one byte over takes two padding signs, two bytes over
  // take one, and a full group none. The fifth row is chosen to produce both + and /.
  const std::pair<record::Bytes, std::string> cases[] = {
      {{}, R"("")"},
      {{0}, R"("AA==")"},
      {{0, 1}, R"("AAE=")"},
      {{0, 1, 2}, R"("AAEC")"},
      {{0xfb, 0xff, 0xbf, 0x7f}, R"("+/+/fw==")"},
      {{'h', 'e', 'l', 'l', 'o', '!'}, R"("aGVsbG8h")"},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(marshal(bytes), want);
    // Starts with a byte in it, so that the empty string must clear the target and the others must
    // replace it.
    record::Bytes back{9};
    ASSERT_EQ(json::Unmarshal(want, back), nullptr) << want;
    EXPECT_EQ(back, bytes) << want;
  }
  // Standard alphabet with padding only; line breaks are ignored.
  const std::pair<std::string, std::string> bad[] = {
      {R"("AA")", "illegal base64 data at input byte 2"},
      {R"("AA=")", "illegal base64 data at input byte 3"},
      {R"("A===")", "illegal base64 data at input byte 1"},
      {R"("AAAA=")", "illegal base64 data at input byte 4"},
      {R"("-_==")", "illegal base64 data at input byte 0"},
  };
  // The position is where decoding cannot go on: at the end for missing padding, at 1 in "A==="
  // because padding cannot come second in a group, at 4 in "AAAA=" because the group before it is
  // complete, and at 0 for "-", which belongs to the URL-safe alphabet.
  for (const auto& [doc, message] : bad) {
    record::Bytes back;
    errors::Error err = json::Unmarshal(doc, back);
    ASSERT_NE(err, nullptr) << doc;
    EXPECT_EQ(err->Error(), message) << doc;
  }
  record::Bytes back;
  // In the raw literal \r and \n are JSON escapes, so they become real line breaks when the string
  // is unescaped and are then ignored by the Base64 reader.
  ASSERT_EQ(json::Unmarshal(R"("AA\r\nE=")", back), nullptr);
  EXPECT_EQ(back, (record::Bytes{0, 1}));
}

struct Layout {
  std::string Name;
  std::string Hidden;
  std::string Note;
  int Count = 0;
  bool Flag = false;
  // Empty for OmitEmpty means absent, not zero: a Ref that holds 0 is written as "Ref":0, while a
  // Count of 0 is left out.
  std::optional<int> Ref;
  std::vector<int> List;
  std::map<std::string, std::string> Map;
  std::function<void()> Callback;
  double Ratio = 0;
  static constexpr auto Fields() {
    using T = Layout;
    // Callback must be skipped, since a function type would make the whole record fail. Name lacks
    // OmitEmpty, so an empty name is still written.
    return record::fields(
        record::field("Name", &T::Name).Json("name"),
        record::field("Hidden", &T::Hidden).JsonSkip(),
        record::field("Note", &T::Note).Json("note").OmitEmpty(),
        record::field("Count", &T::Count).OmitEmpty(), record::field("Flag", &T::Flag).OmitEmpty(),
        record::field("Ref", &T::Ref).OmitEmpty(), record::field("List", &T::List).OmitEmpty(),
        record::field("Map", &T::Map).OmitEmpty(),
        record::field("Callback", &T::Callback).JsonSkip(),
        record::field("Ratio", &T::Ratio).Json("<ratio>").OmitEmpty());
  }
};

TEST(Encode, RecordsInDeclarationOrderWithSkipAndOmitEmpty) {
  Layout empty;
  empty.Hidden = "never written";
  EXPECT_EQ(marshal(empty), R"({"name":""})");
  // Filled by position, so it depends on the order of Layout's members. The values for Hidden and
  // Callback are set to prove that they are not written.
  Layout full{"n", "h", "x", 2, true, 0, {1}, {{"k", "v"}}, [] {}, 0.5};
  EXPECT_EQ(marshal(full), R"({"name":"n","note":"x","Count":2,"Flag":true,"Ref":0,"List":[1],)"
                           R"("Map":{"k":"v"},"\u003cratio\u003e":0.5})");
  // A field that is the only one left out makes no stray comma.
  struct OnlyOmitted {
    int A = 0;
    static constexpr auto Fields() {
      return record::fields(record::field("A", &OnlyOmitted::A).OmitEmpty());
    }
  };
  EXPECT_EQ(marshal(OnlyOmitted{}), "{}");
}

TEST(Encode, UnsupportedTypesNameTheCppType) {
  std::string out = "junk";
  errors::Error err = json::Marshal(std::function<void()>(), out);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "json: unsupported type: std::function<void ()>");
  EXPECT_EQ(errors::getTypeName(err), "UnsupportedTypeError");
  EXPECT_EQ(out, "");
  EXPECT_EQ(marshal(cloudfunction::messages::Reply{"t", {1, 2}}),
            "error: json: unsupported type: std::complex<double>");
  // Only values that are written matter: an empty list of them is fine.
  EXPECT_EQ(marshal(std::vector<std::function<void()>>{}), "[]");
  EXPECT_EQ(json::detail::typeText<cloudfunction::messages::Reply>(), "messages.Reply");
  // An error is a reference: null when absent, else what it refers to.
  EXPECT_EQ(marshal(errors::Error()), "null");
  EXPECT_EQ(marshal(std::vector<errors::Error>{nullptr}), "[null]");
  // An error that is present is followed like a pointer, and the value behind it has no JSON form.
  // The message therefore names ErrorValue without the star that the type text of the reference
  // has.
  EXPECT_EQ(marshal(errors::New("x")),
            "error: json: unsupported type: cloudfunction::errors::ErrorValue");
  EXPECT_EQ(json::detail::typeText<errors::Error>(), "*cloudfunction::errors::ErrorValue");
}

// A link of a chain that nests one object per node. Shared ownership also lets the chain be closed
// into a cycle.
struct Node {
  std::shared_ptr<Node> next;
  static constexpr auto Fields() { return record::fields(record::field("next", &Node::next)); }
};

// Runs `body` on a thread with a large stack: writing 10000 levels takes
// more than the 8 MB of a default stack in the sanitizer builds, whose
// frames are larger.
template <class Body>
void onLargeStack(Body body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 shifted left by 20 is 268435456 bytes, or 256 MiB.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{256} << 20), 0);
  pthread_t thread;
  // Pthreads takes a plain function pointer, so the lambda captures nothing and gets the body's
  // address as its argument.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  (*static_cast<Body*>(arg))();
                  return nullptr;
                },
                &body),
            0);
  pthread_attr_destroy(&attr);
  // The thread uses body through a pointer into this frame, so the function must not return before
  // the thread has ended.
  pthread_join(thread, nullptr);
}

TEST(Encode, NestingTooDeepOrCyclicIsRefused) {
  onLargeStack([] {
    auto head = std::make_shared<Node>();
    Node* tail = head.get();
    // Counts from 1 because head is already the first node, which makes 10000 nodes in all.
    for (int i = 1; i < 10000; ++i) tail = (tail->next = std::make_shared<Node>()).get();
    std::string out;
    ASSERT_EQ(json::Marshal(*head, out), nullptr);  // 10000 objects deep: the reading limit
    // Each level adds the nine characters of {"next":} and the last node adds null, which gives
    // 90004.
    EXPECT_EQ(out.size(), 10000 * std::string(R"({"next":})").size() + std::string("null").size());
    Node back;
    EXPECT_EQ(json::Unmarshal(out, back), nullptr);

    // A cycle has no end to reach, so it is the depth limit that stops the writer and supplies the
    // error.
    tail->next = head;  // a cycle
    EXPECT_EQ(marshal(*head), "error: json: unsupported value: exceeded max depth");
    // Breaks the cycle of ownership, so that the chain ends in null again.
    tail->next.reset();
    // Unlink iteratively so the destructor does not recurse 10000 levels.
    while (head) head = std::move(head->next);
    // The chain that was read back is just as long and is released the same way, one node per
    // step.
    for (std::shared_ptr<Node> n = std::move(back.next); n;) n = std::move(n->next);
  });
}

TEST(Encode, WrittenDocumentsReadBack) {
  // Holds a null, an empty text and an empty list side by side, which must stay distinct after
  // reading back, together with characters that are written as escapes.
  std::map<std::string, std::vector<std::optional<std::string>>> value{
      {"k", {"a\"\\\n\u2028<>&\x01", std::nullopt, ""}}, {"\xc3\xa9", {}}};
  std::string out;
  ASSERT_EQ(json::Marshal(value, out), nullptr);
  decltype(value) back;
  ASSERT_EQ(json::Unmarshal(out, back), nullptr) << out;
  EXPECT_EQ(back, value);
}

}  // namespace
