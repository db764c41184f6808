// JSON reading and writing for the documents the runtime exchanges. The
// handler adapter reads the invocation payload with Unmarshal and writes the
// reply with Marshal; Invoke reads a request's client context and
// environment with Unmarshal.
//
// Reading checks the whole input for well-formedness first (a malformed
// document leaves the target untouched), then fills the target: records by
// their field lists (exact key first, then the first field equal under case
// folding), maps of text (std::map, std::unordered_map: keys are added),
// lists (std::vector, std::deque, std::list) and sets (std::set,
// std::multiset and the unordered ones), which an array replaces,
// std::array (filled from the start: extra elements are skipped, missing
// ones are zero; null leaves it as it is), references (std::optional,
// std::unique_ptr, std::shared_ptr: null makes them absent, any other value
// allocates them), text, numbers and booleans. A value of the wrong kind is
// skipped and decoding goes on; the first such mismatch is returned.
// record::Bytes is read from Base64 text; bad Base64 is a plain error
// "illegal base64 data at input byte N", kept like a mismatch.
//
// Writing emits the bare value with no whitespace: records in declaration
// order (skip and omit-empty honoured), map keys in ascending byte order
// (the unordered maps sorted too), sets in their own order, unordered sets
// sorted (numbers, texts and booleans by value, other elements by their
// JSON text) so that the output never shows hash order, record::Bytes as
// Base64 text with padding, absent references as null, an empty list or
// set as [] and an empty map as {}.
//
// Types JSON cannot carry (callables, std::complex, classes without a field
// list) still compile: Marshal fails with UnsupportedTypeError naming the
// C++ type, and Unmarshal reports a mismatch for any value but null. How
// types are named in messages: type_text.h.
//
// Nesting deeper than 10000 arrays and objects is refused when reading (a
// SyntaxError "exceeded max depth") and when writing (UnsupportedValueError
// "json: unsupported value: exceeded max depth", which is also what a
// shared_ptr cycle gives), so neither side can run out of stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/json/decode.h"
#include "cloudfunction/json/encode.h"
#include "cloudfunction/json/flat_object.h"
#include "cloudfunction/json/long_strings.h"

namespace cloudfunction::json {

// Malformed input: "unexpected end of JSON input", "invalid character 'x'
// <context>" or "exceeded max depth".
class SyntaxError final : public errors::ErrorValue {
 public:
  SyntaxError(std::string message, int64_t offset)
      : message_(std::move(message)), offset_(offset) {}
  std::string Error() const override { return message_; }
  // The number of bytes read when the error was found, the offending byte
  // included.
  int64_t Offset() const { return offset_; }

 private:
  std::string message_;
  int64_t offset_;
};

// A JSON value of a kind that its target cannot hold.
class UnmarshalTypeError final : public errors::ErrorValue {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string record, std::string field,
                     int64_t offset)
      : value_(std::move(value)),
        type_(std::move(type)),
        record_(std::move(record)),
        field_(std::move(field)),
        offset_(offset) {}
  std::string Error() const override;
  // The JSON kind: "object", "array", "string", "bool", "number" or
  // "number <literal>" for a number that does not fit.
  const std::string& Value() const { return value_; }
  // The target's type text.
  const std::string& Type() const { return type_; }
  // For a value inside a record field: the innermost record's bare name and
  // the path of JSON keys from the outermost record; empty otherwise.
  const std::string& Record() const { return record_; }
  const std::string& Field() const { return field_; }
  // Where the value begins in the input.
  int64_t Offset() const { return offset_; }

 private:
  std::string value_, type_, record_, field_;
  int64_t offset_;
};

// A value of a type that JSON cannot represent.
class UnsupportedTypeError final : public errors::ErrorValue {
 public:
  explicit UnsupportedTypeError(std::string type) : type_(std::move(type)) {}
  std::string Error() const override { return "json: unsupported type: " + type_; }
  const std::string& Type() const { return type_; }

 private:
  std::string type_;
};

// A value that JSON cannot represent: "NaN", "+Inf", "-Inf", or nesting
// too deep to write.
class UnsupportedValueError final : public errors::ErrorValue {
 public:
  explicit UnsupportedValueError(std::string str) : str_(std::move(str)) {}
  std::string Error() const override { return "json: unsupported value: " + str_; }
  const std::string& Str() const { return str_; }

 private:
  std::string str_;
};

// Checks that data is one well-formed JSON document; the SyntaxError, or
// null.
errors::Error Valid(std::string_view data);

namespace detail {

// What Unmarshal does with any document: the whole check, then the
// decoder. The check notes the strings, which the decoder then copies
// without walking them again.
template <class T>
errors::Error unmarshalInTwoPasses(std::string_view data, T& target) {
  StringNotes notes;
  if (errors::Error e = validate(data, &notes)) return e;
  Decoder d(data, &notes);
  decodeValue(d, target);
  return d.takeError();
}

}  // namespace detail

// Reads one JSON document into target. A syntax error leaves target
// untouched; after a type mismatch the target is partly filled and the
// first mismatch is returned.
template <class T>
errors::Error Unmarshal(std::string_view data, T& target) {
  if constexpr (record::Record<T>) {
    // An object of plain strings, the usual event, is checked and read in
    // one walk.
    detail::FlatObject object;
    if (detail::scanFlatObject(data, object))
      return detail::RecordDecoder<T>::decodeFlat(data, object, target);
  }
  return detail::unmarshalInTwoPasses(data, target);
}

// Writes value as a JSON document into out, replacing its contents; out is
// left empty on error.
template <class T>
errors::Error Marshal(const T& value, std::string& out) {
  out.clear();
  detail::Encoder e(out);
  if (!detail::encodeValue(e, value)) {
    out.clear();
    return e.error_;
  }
  return nullptr;
}

// The same into a reply payload's bytes, written in place.
template <class T>
errors::Error Marshal(const T& value, record::Bytes& out) {
  out.clear();
  detail::ByteOutput bytes(out);
  detail::Encoder e(bytes);
  if (!detail::encodeValue(e, value)) {
    out.clear();
    return e.error_;
  }
  return nullptr;
}

}  // namespace cloudfunction::json
