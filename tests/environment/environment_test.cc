// The process environment as written through environment::Set: many new
// names at once, replaced values kept only within their bound, and writes
// by other code noticed.
#include "cloudfunction/environment/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace cloudfunction::environment {
namespace {

TEST(Environment, ABatchOfNewNamesIsSeenByGetAndGetenv) {
  ASSERT_EQ(::setenv("CF_ENV_BEFORE", "kept", 1), 0);
  constexpr int kCount = 20000;
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(Set("CF_ENV_BATCH_" + std::to_string(i), "value " + std::to_string(i)));
  for (int i = 0; i < kCount; i += 997) {
    const std::string name = "CF_ENV_BATCH_" + std::to_string(i);
    EXPECT_EQ(Get(name), "value " + std::to_string(i));
    ASSERT_NE(std::getenv(name.c_str()), nullptr);
    EXPECT_STREQ(std::getenv(name.c_str()), ("value " + std::to_string(i)).c_str());
  }
  EXPECT_EQ(Get("CF_ENV_BEFORE"), "kept");
  EXPECT_EQ(Get("CF_ENV_BATCH_" + std::to_string(kCount)), std::nullopt);
}

TEST(Environment, ReplacedValuesAreKeptWithinTheirBound) {
  ASSERT_TRUE(Set("CF_ENV_REPLACED", "first"));
  const char* first = std::getenv("CF_ENV_REPLACED");
  ASSERT_NE(first, nullptr);
  const std::size_t before = RetainedBytes();
  // Rewriting the current value retires nothing.
  ASSERT_TRUE(Set("CF_ENV_REPLACED", "first"));
  EXPECT_EQ(RetainedBytes(), before);
  // A pointer from getenv outlives a few replacements (a sanitizer would
  // see a read of freed memory)...
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(Set("CF_ENV_REPLACED", std::string(1000, static_cast<char>('a' + i))));
  EXPECT_STREQ(first, "first");
  EXPECT_GT(RetainedBytes(), before);
  // ...but thousands of 1 KB values hold no more than the bound.
  for (int i = 0; i < 5000; ++i)
    ASSERT_TRUE(Set("CF_ENV_REPLACED", std::to_string(i) + std::string(1000, 'v')));
  EXPECT_LE(RetainedBytes(), std::size_t{1} << 20);
  EXPECT_GT(RetainedBytes(), std::size_t{1} << 19);
  EXPECT_EQ(Get("CF_ENV_REPLACED"), "4999" + std::string(1000, 'v'));
}

TEST(Environment, WritesByOtherCodeAreNoticed) {
  ASSERT_TRUE(Set("CF_ENV_OURS", "1"));
  ASSERT_TRUE(Set("CF_ENV_SHIFTED", "2"));
  ASSERT_EQ(::setenv("CF_ENV_FOREIGN", "3", 1), 0);  // a new array
  ASSERT_TRUE(Set("CF_ENV_AFTER", "4"));
  EXPECT_EQ(Get("CF_ENV_FOREIGN"), "3");
  ASSERT_EQ(::unsetenv("CF_ENV_OURS"), 0);  // entries move within the array
  EXPECT_EQ(Get("CF_ENV_OURS"), std::nullopt);
  EXPECT_EQ(Get("CF_ENV_SHIFTED"), "2");
  ASSERT_TRUE(Set("CF_ENV_SHIFTED", "5"));
  ASSERT_EQ(::setenv("CF_ENV_AFTER", "6", 1), 0);  // replaced in place
  ASSERT_TRUE(Set("CF_ENV_OURS", "7"));
  for (const auto& [name, value] : {std::pair{"CF_ENV_OURS", "7"},
                                    {"CF_ENV_SHIFTED", "5"},
                                    {"CF_ENV_FOREIGN", "3"},
                                    {"CF_ENV_AFTER", "6"}}) {
    EXPECT_EQ(Get(name), value) << name;
    EXPECT_STREQ(std::getenv(name), value) << name;
  }
}

TEST(Environment, RefusedPairsChangeNothing) {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"", "x"},
                                    {"A=B", "x"},
                                    {std::string("A\0B", 3), "x"},
                                    {"CF_ENV_REFUSED", std::string("x\0y", 3)}}) {
    EXPECT_FALSE(Set(name, value)) << name;
  }
  EXPECT_EQ(Get("CF_ENV_REFUSED"), std::nullopt);
  EXPECT_EQ(Get("A"), std::nullopt);
}

}  // namespace
}  // namespace cloudfunction::environment
