// The common shape of an event: one object whose values are all plain
// strings, such as {"key1":"World","key2":"Hi"}. The reader checks a
// document of that shape and notes its members in one short walk, then
// assigns them to a record without a second walk; any other document goes
// the general way (the full check, then the decoder).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace cloudfunction::json::detail {

// Members past this many send the document the general way.
inline constexpr std::size_t kFlatMembers = 16;

// Where a member's key and value are: offsets of their opening quotes in
// the document and the lengths of their texts (between the quotes).
struct FlatMember {
  std::size_t keyQuote, keyLength;
  std::size_t valueQuote, valueLength;
};

struct FlatObject {
  std::array<FlatMember, kFlatMembers> members;  // the first count are set
  std::size_t count;
};

// True when data is an object (whitespace around its tokens allowed) of at
// most kFlatMembers members whose keys and values are all plain strings:
// ASCII from 0x20 up, without escapes. Such a document is well-formed, and
// each of its strings' texts is the bytes themselves. object then holds the
// members in document order; on false, it holds nothing of use.
bool scanFlatObject(std::string_view data, FlatObject& object);

}  // namespace cloudfunction::json::detail
