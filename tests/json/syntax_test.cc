// Well-formedness: the exact message for each way a document can be broken.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "cloudfunction/errors/type_name.h"
#include "cloudfunction/json/json.h"

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;
namespace json = cloudfunction::json;

namespace {

// Checks what json::Valid and json::Unmarshal do with broken and sound texts: whether they are
// accepted and, if not, the message, type name and offset of the error. Each case pairs an input
// with its message, and both instantiated suites run their pairs through the one SyntaxTest body.
// PrintTo names a case from its input, with byteWord spelling the bytes a test name cannot hold.
// The plain tests at the end cover what such a pair cannot express: nesting depth, a target left
// alone on failure, byte offsets and well-formed documents. No test depends on another having run.
struct Malformed {
  std::string input;
  std::string message;
};

// A byte that is not a letter or digit, as a word of a test name.
std::string byteWord(unsigned char c) {
  // Test names may hold only letters, digits and underscores, so punctuation and white space need
  // words. A byte without a case here falls through to the hex form below.
  switch (c) {
    case ' ': return "space";
    case '\t': return "tab";
    case '\r': return "cr";
    case '\n': return "lf";
    case '[': return "lbracket";
    case ']': return "rbracket";
    case '{': return "lbrace";
    case '}': return "rbrace";
    case '"': return "quote";
    case '\'': return "apostrophe";
    case '\\': return "backslash";
    case ':': return "colon";
    case ',': return "comma";
    case '.': return "dot";
    case '+': return "plus";
    case '-': return "minus";
  }
  // Exactly enough for "x", two hex digits and the terminating zero: byte 0x07 becomes "x07". A
  // longer format needs a larger buffer, or snprintf cuts the text short.
  char hex[4];
  std::snprintf(hex, sizeof hex, "x%02x", c);
  return hex;
}

// A case by its input, as its test name, test listings and failures show
// it: runs of letters and digits as they are, every other byte by its word,
// "_" between them; "empty" for no input. Inputs differ, so names do.
void PrintTo(const Malformed& m, std::ostream* os) {
  const std::string& text = m.input;
  // GoogleTest refuses an empty parameter name, and the loop below would produce one for the empty
  // document.
  if (text.empty()) {
    *os << "empty";
    return;
  }
  std::string name;
  bool inWord = false;
  for (unsigned char b : text) {
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    // The separator is left out only at the start and between two neighbouring letters or digits.
    // So "[1 2]" becomes "lbracket_1_space_2_rbracket", while the key1 of a longer input stays one
    // word.
    if (!name.empty() && !(alnum && inWord)) name += '_';
    inWord = alnum;
    if (alnum)
      name += static_cast<char>(b);
    else
      name += byteWord(b);
  }
  *os << name;
}

class SyntaxTest : public testing::TestWithParam<Malformed> {};

// The type name is checked along with the message, so an error of another type with the same words
// still fails. The null check has to be an ASSERT: it leaves the test before err is dereferenced.
TEST_P(SyntaxTest, GivesExactMessage) {
  const Malformed& c = GetParam();
  errors::Error err = json::Valid(c.input);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), c.message);
  EXPECT_EQ(errors::getTypeName(err), "SyntaxError");
}

// Shared by the inputs that stop too early, wherever that happens: after a comma, inside a literal
// such as "tru", or in an unfinished number such as "1e+". A byte that does not fit gives an
// "invalid character" message instead, so "1e" ends here but "1ex" does not.
const std::string kEnd = "unexpected end of JSON input";

// Every context phrase at least once.
INSTANTIATE_TEST_SUITE_P(
    Contexts, SyntaxTest,
    testing::Values(
        Malformed{"", kEnd}, Malformed{" \t\r\n", kEnd}, Malformed{"[1,", kEnd},
        Malformed{"{\"a\":", kEnd}, Malformed{"\"abc", kEnd}, Malformed{"\"\\u12", kEnd},
        Malformed{"tru", kEnd}, Malformed{"-", kEnd}, Malformed{"1.", kEnd}, Malformed{"1e+", kEnd},
        Malformed{"{", kEnd}, Malformed{"[[]", kEnd},
        Malformed{"x", "invalid character 'x' looking for beginning of value"},
        Malformed{"[1,]", "invalid character ']' looking for beginning of value"},
        Malformed{"{1:2}", "invalid character '1' looking for beginning of object key string"},
        Malformed{"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        Malformed{"{\"a\" 1}", "invalid character '1' after object key"},
        Malformed{"{\"a\":1 \"b\"", "invalid character '\"' after object key:value pair"},
        Malformed{"[1 2]", "invalid character '2' after array element"},
        Malformed{"{\"key1\":\"a\"} x", "invalid character 'x' after top-level value"},
        Malformed{"01", "invalid character '1' after top-level value"},
        Malformed{"[01]", "invalid character '1' after array element"},
        Malformed{"\"a\nb\"", "invalid character '\\n' in string literal"},
        Malformed{"\"\\x\"", "invalid character 'x' in string escape code"},
        Malformed{"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
        Malformed{"\"\\uG234\"", "invalid character 'G' in \\u hexadecimal character escape"},
        Malformed{"\"\\u1x34\"", "invalid character 'x' in \\u hexadecimal character escape"},
        Malformed{"\"\\u123\"", "invalid character '\"' in \\u hexadecimal character escape"},
        Malformed{"\"\\u1", kEnd}, Malformed{"\"\\u123", kEnd},
        Malformed{"-a", "invalid character 'a' in numeric literal"},
        Malformed{"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        Malformed{"1e", kEnd},
        Malformed{"1ex", "invalid character 'x' in exponent of numeric literal"},
        Malformed{"1e-+", "invalid character '+' in exponent of numeric literal"},
        Malformed{"tx", "invalid character 'x' in literal true (expecting 'r')"},
        Malformed{"trx", "invalid character 'x' in literal true (expecting 'u')"},
        Malformed{"trux", "invalid character 'x' in literal true (expecting 'e')"},
        Malformed{"fx", "invalid character 'x' in literal false (expecting 'a')"},
        Malformed{"fax", "invalid character 'x' in literal false (expecting 'l')"},
        Malformed{"falx", "invalid character 'x' in literal false (expecting 's')"},
        Malformed{"falsx", "invalid character 'x' in literal false (expecting 'e')"},
        Malformed{"nx", "invalid character 'x' in literal null (expecting 'u')"},
        Malformed{"nux", "invalid character 'x' in literal null (expecting 'l')"},
        Malformed{"nulx", "invalid character 'x' in literal null (expecting 'l')"},
        Malformed{"truex", "invalid character 'x' after top-level value"}),
    testing::PrintToStringParamName());

// Each way of showing the offending byte.
INSTANTIATE_TEST_SUITE_P(
    Bytes, SyntaxTest,
    testing::Values(
        Malformed{"'", "invalid character '\\'' looking for beginning of value"},
        Malformed{"\\", "invalid character '\\' looking for beginning of value"},
        Malformed{"\x07", "invalid character '\\a' looking for beginning of value"},
        Malformed{"\b", "invalid character '\\b' looking for beginning of value"},
        Malformed{"\f", "invalid character '\\f' looking for beginning of value"},
        Malformed{"\v", "invalid character '\\v' looking for beginning of value"},
        Malformed{"\"\t\"", "invalid character '\\t' in string literal"},
        Malformed{"\"\r\"", "invalid character '\\r' in string literal"},
        Malformed{std::string("\"\0\"", 3), "invalid character '\\x00' in string literal"},
        Malformed{"\x1f", "invalid character '\\x1f' looking for beginning of value"},
        Malformed{"\x7f", "invalid character '\\x7f' looking for beginning of value"},
        // Bytes from 0x80 are shown as the code point of the same value.
        Malformed{"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
        Malformed{"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
        Malformed{"\xa1", "invalid character '\xc2\xa1' looking for beginning of value"},
        Malformed{"\x80", "invalid character '\\u0080' looking for beginning of value"},
        Malformed{"\x9f", "invalid character '\\u009f' looking for beginning of value"},
        Malformed{"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
        Malformed{"\xad", "invalid character '\\u00ad' looking for beginning of value"}),
    testing::PrintToStringParamName());

// The limit is inclusive: 10000 open containers pass and 10001 do not. Arrays and objects are
// tried separately, since both count towards the depth.
TEST(Syntax, NestingUpToTheLimitIsAcceptedAndBeyondItRefused) {
  const int kLimit = 10000;
  std::string atLimit = std::string(kLimit, '[') + std::string(kLimit, ']');
  EXPECT_EQ(json::Valid(atLimit), nullptr);
  std::string objects;
  // Each round opens an object and leaves its value to the next round. The innermost value is the
  // 1 added after the loop, followed by one closing brace per level.
  for (int i = 0; i < kLimit; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kLimit, '}');
  EXPECT_EQ(json::Valid(objects), nullptr);

  // There are no closing brackets, so this text is also incomplete. Expecting the depth message
  // rather than the one for an early end shows that the limit is enforced while the brackets are
  // read.
  errors::Error err = json::Valid(std::string(kLimit + 1, '['));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "exceeded max depth");
  EXPECT_EQ(errors::getTypeName(err), "SyntaxError");
}

// The object is complete and would fit the target; only the stray bracket after it is wrong. A
// decoder that assigned as it read would leave "no" under "kept" and add "other" before reaching
// that bracket.
TEST(Syntax, ErrorAnywhereLeavesTargetUntouched) {
  std::map<std::string, std::string> target{{"kept", "yes"}};
  // The error sits after values that would otherwise have been assigned.
  errors::Error err = json::Unmarshal(R"({"kept":"no","other":"x"} ])", target);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "invalid character ']' after top-level value");
  // The parentheses around the expected map keep the macro from splitting it at the comma between
  // the template arguments.
  EXPECT_EQ(target, (std::map<std::string, std::string>{{"kept", "yes"}}));
}

TEST(Syntax, OffsetCountsTheOffendingByte) {
  // The cast gives null both for no error and for an error of another type, so the one check below
  // covers both. Offsets count from one: in "[1,x]" the x has index 3 and is the fourth byte,
  // hence 4.
  auto err = std::dynamic_pointer_cast<const json::SyntaxError>(json::Valid("[1,x]"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Offset(), 4);
  // No byte offends when the text ends early, so the offset is the length of the input, here 3.
  err = std::dynamic_pointer_cast<const json::SyntaxError>(json::Valid("[1,"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Offset(), 3);
}

TEST(Syntax, WellFormedDocumentsAreAccepted) {
  // Puts white space at the ends and around the tokens, and includes a number with sign, fraction
  // and exponent as well as an empty object.
  EXPECT_EQ(json::Valid(" \t\r\n{ \"a\" : [ 1 , -2.5e+3 , true , null ] , \"b\" : { } }\n"),
            nullptr);
  EXPECT_EQ(json::Valid("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00aF\""), nullptr);
  EXPECT_EQ(json::Valid(R"({"a":{"b":1},"c":[{"d":1},2,[]],"e":null})"), nullptr);

  // 300 levels, arrays and objects by turns; at each depth a closed
  // container of one kind is followed by an open one of the other, so every
  // level must remember its own kind.
  std::string doc;
  // Even levels open an array, odd ones an object. With two levels instead of 300 the finished
  // text would be [[1],{"s":{"k":1},"v":0}].
  for (int i = 0; i < 300; ++i) doc += i % 2 ? R"({"s":{"k":1},"v":)" : "[[1],";
  doc += "0";
  // Counts down because the innermost container closes first: level 299 is odd and takes a brace,
  // level 298 a bracket. Counting up would mismatch every pair.
  for (int i = 299; i >= 0; --i) doc += i % 2 ? "}" : "]";
  EXPECT_EQ(json::Valid(doc), nullptr);
}

}  // namespace
