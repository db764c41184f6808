// The integer forms read back: every length of the longer form, whether
// it ends the input or more bytes follow it (read as one word, or byte by
// byte near the input's end), and the forms that cannot be read.
#include "cloudfunction/wire/wire_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace cloudfunction::wire {
namespace {

std::string Text(const errors::Error& err) { return err ? err->Error() : "<no error>"; }

// Reads one unsigned integer from `bytes`; sets how many bytes it took.
errors::Error Read(const std::string& bytes, uint64_t& v, std::size_t& took) {
  const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  Input in{begin, begin + bytes.size()};
  errors::Error err = ReadUint(in, v);
  took = static_cast<std::size_t>(in.at - begin);
  return err;
}

TEST(WireFormat, LongerFormsReadAlikeWhereverTheyEnd) {
  for (int count = 1; count <= 8; ++count) {
    const uint64_t top = count == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * count)) - 1;
    const uint64_t least = count == 1 ? 0x80 : uint64_t{1} << (8 * (count - 1));
    for (uint64_t value : {least, top, top ^ (top >> 3), least | 0x5A}) {
      std::string form;
      AppendUint(form, value);
      ASSERT_EQ(form.size(), static_cast<std::size_t>(1 + count)) << value;
      // Nothing after it, a byte, up to a word's worth, and more.
      for (std::size_t after : {0, 1, 7, 8, 9, 16}) {
        SCOPED_TRACE(testing::Message() << "value " << value << ", " << after << " bytes after");
        uint64_t v = 0;
        std::size_t took = 0;
        EXPECT_EQ(Text(Read(form + std::string(after, '\xAB'), v, took)), "<no error>");
        EXPECT_EQ(v, value);
        EXPECT_EQ(took, form.size());
      }
    }
  }
}

TEST(WireFormat, FormsThatCannotBeRead) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {"\xF7" + std::string(16, '\x01'), "wire: encoded unsigned integer out of range"},  // 9 bytes
      {"\xF8\x01\x02\x03\x04\x05\x06\x07",
       "wire: invalid uint data length 8: exceeds input size 7"},
      {"\xFE\x01", "wire: invalid uint data length 2: exceeds input size 1"},
  };
  for (const Case& c : cases) {
    uint64_t v = 12345;
    std::size_t took = 0;
    EXPECT_EQ(Text(Read(c.bytes, v, took)), c.want) << c.bytes.size() << " bytes";
    EXPECT_EQ(v, 12345u) << "a failed read leaves the value as it was";
  }
}

}  // namespace
}  // namespace cloudfunction::wire
