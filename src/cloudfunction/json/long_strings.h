// What the well-formedness check learns about long strings, handed to the
// decoder so that it does not walk them a second time: where each one ends,
// and whether its text can be copied as it stands.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "cloudfunction/errors/error.h"

namespace cloudfunction::json::detail {

// Strings whose text (between the quotes) is at least this long are noted.
// Shorter ones cost the decoder little to walk again, and noting them would
// cost every small document.
inline constexpr std::size_t kLongString = 256;

struct LongString {
  std::size_t quote;   // offset of the opening quote in the document
  std::size_t length;  // bytes between the quotes
  bool plain;          // ASCII with no escape: the text is the bytes themselves
};

// The long strings of a document in the order they appear.
class LongStrings {
 public:
  void add(std::size_t quote, std::size_t length, bool plain) {
    strings_.push_back({quote, length, plain});
  }

  // The string whose opening quote is at the offset, or null. The offsets
  // asked for must not go down, which holds for a decoder walking forward;
  // strings it skipped on the way are passed over.
  const LongString* at(std::size_t quote) {
    while (next_ < strings_.size() && strings_[next_].quote < quote) ++next_;
    if (next_ < strings_.size() && strings_[next_].quote == quote) return &strings_[next_];
    return nullptr;
  }

 private:
  std::vector<LongString> strings_;
  std::size_t next_ = 0;
};

// The well-formedness check of Valid; when longs is given, the long strings
// are noted in it as they are checked.
errors::Error validate(std::string_view data, LongStrings* longs);

}  // namespace cloudfunction::json::detail
