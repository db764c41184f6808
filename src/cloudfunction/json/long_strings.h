// What the well-formedness check learns about the strings of a document,
// handed to the decoder so that it does not walk them a second time: where
// each one ends, and whether its text can be copied as it stands.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "cloudfunction/errors/error.h"

namespace cloudfunction::json::detail {

// The first kNotedInPlace strings of a document are noted whatever their
// length, in the notes themselves: a small document is read without a
// second walk of its strings and without an allocation. After them only
// strings whose text (between the quotes) is at least kLongString long are
// noted: shorter ones cost the decoder little to walk again, and keeping a
// note for every one would grow with a document of many short strings.
inline constexpr std::size_t kNotedInPlace = 16;
inline constexpr std::size_t kLongString = 256;

struct StringNote {
  std::size_t quote;   // offset of the opening quote in the document
  std::size_t length;  // bytes between the quotes
  bool plain;          // ASCII with no escape: the text is the bytes themselves
};

// The noted strings of a document in the order they appear.
class StringNotes {
 public:
  // Inline: the scanner calls it for every string.
  [[gnu::always_inline]] void add(std::size_t quote, std::size_t length, bool plain) {
    if (inPlace_ < kNotedInPlace)
      first_[inPlace_++] = {quote, length, plain};
    else if (length >= kLongString)
      addLong({quote, length, plain});
  }

  // The note on the string whose opening quote is at the offset, or null.
  // The offsets asked for must go up, which holds for a decoder walking
  // forward that asks once per string (asked again, a string has no note);
  // strings it skipped on the way are passed over. Every note in place
  // comes before every long one.
  const StringNote* at(std::size_t quote) {
    while (next_ < inPlace_ && first_[next_].quote < quote) ++next_;
    if (next_ < inPlace_) return first_[next_].quote == quote ? &first_[next_++] : nullptr;
    while (nextLong_ < long_.size() && long_[nextLong_].quote < quote) ++nextLong_;
    if (nextLong_ < long_.size() && long_[nextLong_].quote == quote) return &long_[nextLong_++];
    return nullptr;
  }

 private:
  [[gnu::noinline]] void addLong(const StringNote& note) { long_.push_back(note); }

  std::array<StringNote, kNotedInPlace> first_;  // the first inPlace_ are set
  std::size_t inPlace_ = 0, next_ = 0;
  std::vector<StringNote> long_;
  std::size_t nextLong_ = 0;
};

// The well-formedness check of Valid; when notes is given, the strings are
// noted in it as they are checked.
errors::Error validate(std::string_view data, StringNotes* notes);

}  // namespace cloudfunction::json::detail
