// The second pass of reading: walks a document that the scanner has already
// found well-formed and assigns it to a target. Nothing here re-checks the
// grammar; every step relies on the text being valid JSON.
//
// The non-template cursor (strings, numbers, skipping, key matching, error
// context) is in decoder.cc; decode.h dispatches on the target's type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/json/long_strings.h"
#include "cloudfunction/json/type_text.h"

namespace cloudfunction::json::detail {

// Whether two object keys are equal under simple case folding (ASCII letters
// in either case, and the Unicode simple folding for the rest).
bool equalFold(std::string_view a, std::string_view b);
// The simple case folding of one code point.
char32_t foldRune(char32_t c);

class Decoder {
 public:
  // notes, when given, holds what the scanner noted about the document's
  // strings; it must outlive the decoder.
  explicit Decoder(std::string_view validated, StringNotes* notes = nullptr)
      : begin_(reinterpret_cast<const unsigned char*>(validated.data())),
        p_(begin_),
        end_(begin_ + validated.size()),
        notes_(notes) {}

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The first byte of the next token. Only called where a value, a key or a
  // closing bracket follows, which the scanner has guaranteed.
  unsigned char peek() {
    skipSpace();
    return *p_;
  }

  // Moves the cursor to the value that begins at offset.
  void moveTo(std::size_t offset) { p_ = begin_ + offset; }

  void skipValue();
  void skipNull() { p_ += 4; }
  bool readBool() {
    bool value = *p_ == 't';
    p_ += value ? 4 : 5;
    return value;
  }
  // The literal of the number at the cursor.
  std::string_view readNumber();
  // Replaces out with the text of the string at the cursor. Inline for a
  // string the scanner noted as plain, which is copied as it stands.
  void readString(std::string& out) {
    const StringNote* s = note();
    if (s != nullptr && s->plain) {
      out.clear();  // then append: std::string's assign costs more
      out.append(reinterpret_cast<const char*>(p_ + 1), s->length);
      p_ += s->length + 2;
      return;
    }
    readOtherString(s, out);
  }
  // The text of the string at the cursor: a view into the input when no
  // unescaping is needed, else into a scratch buffer that the next call reuses.
  std::string_view readStringView() {
    const StringNote* s = note();
    if (s != nullptr && s->plain) {
      auto text = reinterpret_cast<const char*>(p_ + 1);
      p_ += s->length + 2;
      return {text, s->length};
    }
    return readOtherStringView(s);
  }

  // At '{': consumes it; true when a member follows.
  bool enterObject();
  // At a member's key: its text; the ':' after it is consumed.
  std::string_view readKey();
  // After a member's value: true when another member follows ("," consumed),
  // false at the closing '}' (consumed).
  bool nextMember();
  bool enterArray();
  bool nextElement();

  // A value of the wrong kind for a target of the given type: records the
  // mismatch if it is the first and skips the value.
  void mismatch(TypeTextFn type);
  // A number that does not fit its target: the kind names the literal.
  void numberMismatch(std::string_view literal, TypeTextFn type);
  // Any other failure that lets decoding go on; the first one is returned.
  void fail(errors::Error error) {
    if (!error_) error_ = std::move(error);
  }
  errors::Error takeError() { return std::move(error_); }

  // Keeps the record and key path of the field being decoded, for mismatch
  // messages. Scopes nest on the call stack, so no allocation is made.
  class FieldScope {
   public:
    FieldScope(Decoder& d, TypeTextFn record, std::string_view key)
        : d_(d), frame_{d.path_, key, record} {
      d.path_ = &frame_;
    }
    ~FieldScope() { d_.path_ = frame_.parent; }
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;

   private:
    friend class Decoder;
    struct Frame {
      const Frame* parent;
      std::string_view key;
      TypeTextFn record;  // bare name of the record the field belongs to
    };
    Decoder& d_;
    Frame frame_;
  };

 private:
  // Only called where the scanner has seen a token follow, so the walk
  // stops at it without a bound. Most tokens have no space before them:
  // one test tells.
  void skipSpace() {
    if (*p_ <= ' ')
      while (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t') ++p_;
  }
  void skipString();
  // readString and readStringView for a string not noted as plain: s is its
  // note, or null when it has none.
  void readOtherString(const StringNote* s, std::string& out);
  std::string_view readOtherStringView(const StringNote* s);
  void unescapeRest(std::string& out);
  // The scanner's note on the string whose opening quote is at the cursor.
  const StringNote* note() {
    return notes_ != nullptr ? notes_->at(static_cast<size_t>(p_ - begin_)) : nullptr;
  }
  // Replaces out with the text of the noted string at the cursor, which has
  // escapes or non-ASCII bytes, and moves past it.
  void readNotedString(const StringNote& s, std::string& out);
  void recordMismatch(std::string kind, TypeTextFn type, const unsigned char* at);

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  StringNotes* notes_;
  errors::Error error_;
  const FieldScope::Frame* path_ = nullptr;  // the innermost field being filled
  std::string scratch_;
};

}  // namespace cloudfunction::json::detail
