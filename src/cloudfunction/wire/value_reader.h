// ValueReader: reads a value message's value into a local record, by the
// plan that the plan book makes for its wire type.
//
// Does: Read decodes the value's matched fields into the record's fields
// and skips the others (ValueSkipper); fields the value leaves out keep
// their values, a list field is cleared first, a reference field gets its
// object made. FindLeadingBytes looks at a value's first bytes for the one
// part of a large message that is not gathered with it: a first field
// that is a byte list the record holds as Bytes (an InvokeRequest's
// Payload), whose bytes the message reader then reads straight into
// storage of their own; ReadAfterLeading swaps those bytes into the
// record and reads the rest of the value after that field.
// Owns: nothing; the plans are the plan book's, the values the caller's.
// Assumes: the plan book and the skipper outlive it; the record is of the
// type the plan was made for; `in` holds the rest of one message.
// Thread safety: none; the decoder's reading thread is its only user.
// Failures: the plan book's failures, before any field is read; then the
// first failure of the value's bytes: `value for "F" out of range`,
// "wire: bad string slice length: 0", "wire: bad []uint8 slice length:
// 0", a list longer than its message, the walk's texts (record_fields.h)
// and the skipper's. The fields read before a failure stay read.
#pragma once

#include <cstdint>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/wire/decode_plan.h"
#include "cloudfunction/wire/plan_book.h"
#include "cloudfunction/wire/record_fields.h"
#include "cloudfunction/wire/value_skipper.h"
#include "cloudfunction/wire/wire_format.h"
#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::wire::internal {

// A value's first field found by FindLeadingBytes: what is needed to take
// the value up after it.
struct LeadingBytes {
  const schema::Type* type = nullptr;  // the record it is read for
  const Plan* plan = nullptr;
  const Slot* slot = nullptr;
  int64_t field = 0;
};

class ValueReader {
 public:
  ValueReader(PlanBook& plans, ValueSkipper& skipper) : plans_(plans), skipper_(skipper) {}
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  // Reads a value of wire type `id` into `record`, of type `type`.
  errors::Error Read(int64_t id, const schema::Type& type, void* record, Input& in) {
    const Plan* plan = nullptr;
    if (errors::Error err = plans_.RecordPlan(id, type, true, plan)) return err;
    // A direct plan's value goes straight to the record's compiled walk.
    if (plan->direct) return type.readFields(record, in, -1);
    return decodeRecord(*plan, type, record, in);
  }

  // Whether the value that `head` begins (a value message's first bytes,
  // after its length) opens with a byte list held by a record of type
  // `type` as Bytes. If so, sets `found`, the list's length in `size`, and
  // leaves `head` at the list's first byte. Matching the types may keep a
  // failure, which the value's decode then gives alike; every other
  // failure of the bytes is left to that decode.
  bool FindLeadingBytes(Input& head, const schema::Type& type, LeadingBytes& found, uint64_t& size);

  // Reads a value whose leading byte list, found for this record's type,
  // was read apart into `bytes`: they are swapped into the record's field,
  // and `in` holds the value's bytes after them.
  errors::Error ReadAfterLeading(const LeadingBytes& leading, record::Bytes& bytes, void* record,
                                 Input& in);

 private:
  // Decodes a record value into `record`, of type `type`; `after` is the
  // number of a field already read, when the value is taken up after it.
  errors::Error decodeRecord(const Plan& plan, const schema::Type& type, void* record, Input& in,
                             int64_t after = -1);
  // A reference's target or a list's elements.
  errors::Error decodeNested(const schema::Type& type, void* value, const Plan* plan,
                             std::string_view name, Input& in);
  // One value of a compatible wire type; `name` is the record field it
  // belongs to, for range failures.
  errors::Error decodeValue(const schema::Type& type, void* value, const Plan* plan,
                            std::string_view name, Input& in);

  PlanBook& plans_;
  ValueSkipper& skipper_;
};

}  // namespace cloudfunction::wire::internal
