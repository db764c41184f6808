// ReadFields: the walk over the fields of one record value in a message,
// and the failure texts of values read, shared by the parts of the decoder
// that read records (definition_reader.h reads TypeDefinitions with it,
// value_reader.h every other record; value_skipper.h walks them on a
// stack of its own, with the same texts).
//
// Owns: nothing; a walk reads the message's bytes where they lie.
// Assumes: `in` holds one message's bytes (wire_format.h's Input); the
// caller reads each field's value in part(n).
// Thread safety: plain functions, no state.
// Failures: "wire: decode: corrupted data: negative delta" for a step of
// 2^63 or more, "wire: bad data: field numbers out of bounds" for a field
// past the record's count, and whatever part(n) or reading an integer
// fails with; the walk stops at the first. The bytes read before it stay
// read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire::internal {

// A field step this large is a negative delta.
inline constexpr uint64_t kNegativeStep = uint64_t{1} << 63;

errors::Error OutOfRange(std::string_view name);
// A list announcing `count` elements that the message cannot hold.
errors::Error TooShort(uint64_t count);

// The same failures, and Fail(text), put in `err` by the walks that keep
// their failure apart; false. Out of line and cold, so that each takes a
// call in a walk's code and no more.
[[gnu::cold]] bool FailOutOfRange(errors::Error& err, std::string_view name);
[[gnu::cold]] bool FailTooShort(errors::Error& err, uint64_t count);
[[gnu::cold]] bool FailWith(errors::Error& err, std::string_view text);

// Reads the step from field `field` of a record value of `count` fields to
// its next field, and sets `field` to that field's number, or to `count`
// where the value ends: at a zero step or at the end of the input. False
// after a failure, which is put in `err`.
[[gnu::always_inline]] inline bool NextField(Input& in, int64_t count, int64_t& field,
                                             errors::Error& err) {
  if (in.empty()) {
    field = count;
    return true;
  }
  uint64_t step = 0;
  if (!ReadUint(in, step, err)) return false;
  if (step >= kNegativeStep) return FailWith(err, "decode: corrupted data: negative delta");
  if (step == 0) {
    field = count;
    return true;
  }
  if (step > static_cast<uint64_t>(count - 1 - field))
    return FailWith(err, "bad data: field numbers out of bounds");
  field += static_cast<int64_t>(step);
  return true;
}

// Reads the fields of one record value, calling part(n) for each field
// number n below `count`. `field` is the number of a field already read,
// when the value is taken up after it. Always inline, and part(n) with it:
// a record's fields are read in one loop.
template <class Part>
[[gnu::always_inline]] inline errors::Error ReadFields(Input& in, int64_t count, Part&& part,
                                                       int64_t field = -1) {
  for (;;) {
    errors::Error err;
    if (!NextField(in, count, field, err)) return err;
    if (field == count) return nullptr;
    if (errors::Error failed = part(field)) return failed;
  }
}

}  // namespace cloudfunction::wire::internal
