#include "cloudfunction/text/format.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// The runtime's components, by their short names.
namespace record = cloudfunction::record;
namespace text = cloudfunction::text;

namespace {

struct Inner {
  std::string Name;
  int Count = 0;
  static constexpr auto Fields() {
    return record::fields(record::field("Name", &Inner::Name),
                          record::field("Count", &Inner::Count));
  }
};

struct Outer {
  bool On = false;
  Inner In;
  std::vector<int> List;
  static constexpr auto Fields() {
    return record::fields(record::field("On", &Outer::On), record::field("In", &Outer::In),
                          record::field("List", &Outer::List));
  }
};

// Has both methods so that the tests show which one wins: Error() is expected, and a wrong choice
// would print "not this".
struct Failure {
  std::string Error() const { return "it failed"; }
  std::string String() const { return "not this"; }
};

struct Word {
  std::string String() const { return "word"; }
};

// A class derived from a std::shared_ptr, as errors::Error is: "%v" follows
// it as it follows the shared pointer itself.
struct FailureHandle : std::shared_ptr<const Failure> {
  using shared_ptr::shared_ptr;
};

TEST(Format, VerbsOnEachKindOfValue) {
  EXPECT_EQ(text::Sprintf("%s|%d|%v", std::string("a b"), -42, true), "a b|-42|true");
  // The second number needs more than 32 bits, so narrowing the argument of %d to int would show
  // here.
  EXPECT_EQ(text::Sprintf("%d %d", 0, 9000000000LL), "0 9000000000");
  EXPECT_EQ(text::Sprintf("%v", nullptr), "<nil>");
  EXPECT_EQ(text::Sprintf("%v %s", Failure{}, Failure{}), "it failed it failed");
  EXPECT_EQ(text::Sprintf("%v %s", std::make_shared<const Failure>(), Word{}), "it failed word");
  // A null pointer has to be noticed before Error() is called through it.
  EXPECT_EQ(text::Sprintf("%v", std::shared_ptr<const Failure>()), "<nil>");
  EXPECT_EQ(text::Sprintf("%v %s", FailureHandle(std::make_shared<Failure>()), FailureHandle()),
            "it failed <nil>");
  EXPECT_EQ(text::Sprintf("%v", Outer{true, {"x", 3}, {1, 2}}), "{true {x 3} [1 2]}");
  EXPECT_EQ(text::Sprintf("%v", std::make_shared<Inner>(Inner{"y", 0})), "&{y 0}");
  EXPECT_EQ(text::Sprintf("%v", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}),
            "map[a:1 b:2]");
  // The empty string leaves only its separator: "[", nothing, a space, "a", "]".
  EXPECT_EQ(text::Sprintf("%v", std::vector<std::string>{"", "a"}), "[ a]");
  EXPECT_EQ(text::Sprintf("%v %v %v", 1.5, 1e21, 1e-7), "1.5 1e+21 1e-07");
  // A verb that does not suit its argument, or has none left, is reported inside the text instead
  // of failing the call.
  EXPECT_EQ(text::Sprintf("100%% %d", "x"), "100% %!d(x)");
  EXPECT_EQ(text::Sprintf("%s %s", "only"), "only %!s(MISSING)");
}

// Operands that are all texts (std::string, std::string_view, char arrays)
// take a path of their own; every other case and a long result fall back
// to the general formatter, with the same bytes.
TEST(Format, TextsAlone) {
  const std::string world = "World";
  const std::string_view view = "view";
  EXPECT_EQ(text::Sprintf("Hello %s!", world), "Hello World!");
  EXPECT_EQ(text::Sprintf("%v|%s|%%|%s|50%", view, "arr", std::string()), "view|arr|%||50%");
  EXPECT_EQ(text::Sprintf("%s", "a", world), "a%!(EXTRA World)");
  EXPECT_EQ(text::Sprintf("%s %x %s", "a", view), "a %!x(BADVERB) view");
  EXPECT_EQ(text::Sprintf("no verbs", "a"), "no verbs%!(EXTRA a)");
  // Results of 256 bytes and just over, and a long one.
  for (size_t n : {254, 255, 5000}) {
    const std::string long_(n, 'x');
    EXPECT_EQ(text::Sprintf("%s", long_), long_);
    EXPECT_EQ(text::Sprintf("<%s|%s>", long_, "y"), "<" + long_ + "|y>");
  }
}

TEST(Format, LinePrinterAndPlainPrinter) {
  EXPECT_EQ(text::Sprintln("key1:", "World"), "key1: World\n");
  EXPECT_EQ(text::Sprintln("key1:", ""), "key1: \n");
  EXPECT_EQ(text::Sprintln(1, "a", 2), "1 a 2\n");
  EXPECT_EQ(text::Sprint("a", "b"), "ab");
  // A space goes in only where neither neighbour is a string: between 1 and 2, but on neither side
  // of "x".
  EXPECT_EQ(text::Sprint(1, 2, "x", 3), "1 2x3");
  EXPECT_EQ(text::Sprint("rpc.Serve: accept:", std::string("boom")), "rpc.Serve: accept:boom");
}

// Println on standard output: each line is one write, the same bytes as
// Sprintln gives, whether its texts are written where they lie (texts
// alone) or formatted first.
TEST(Format, PrintlnWritesEachLineOnceWithTheLinePrintersBytes) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  int saved = ::dup(1);
  ASSERT_EQ(::dup2(pair[0], 1), 1);
  const std::string big(100000, 'b');
  const std::string empty;
  const std::string_view view = "view";
  const char array[8] = "arr";
  text::Println("key1:", big);
  text::Println("key2:", empty);
  text::Println(view, array, std::string("s"));
  text::Println("n", 5);
  // Lines of 512 bytes (copied) and 513 (written from where they lie).
  const std::string fits(505, 'f'), over(506, 'o');
  text::Println("key1:", fits);
  text::Println("key1:", over);
  text::Println(over, "");
  text::WriteLine(1, {});
  ::dup2(saved, 1);
  ::close(saved);
  const std::vector<std::string> want = {text::Sprintln("key1:", big),
                                         text::Sprintln("key2:", empty),
                                         text::Sprintln(view, array, std::string("s")),
                                         text::Sprintln("n", 5),
                                         text::Sprintln("key1:", fits),
                                         text::Sprintln("key1:", over),
                                         text::Sprintln(over, ""),
                                         "\n"};
  EXPECT_EQ(want[4].size(), 512u);
  EXPECT_EQ(want[1], "key2: \n");
  EXPECT_EQ(want[2], "view arr s\n");
  std::vector<char> buf(200000);
  for (const std::string& line : want) {
    ssize_t n = ::recv(pair[1], buf.data(), buf.size(), 0);  // one message: one write
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), line);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
