// WireDecoder: the reading side of one stream of the wire encoding.
//
// Decode(record) reads messages until a value message, taking in the type
// definitions in front of it, and decodes that value into the record:
// the writer's fields are matched to the record's by exact name, fields the
// record lacks are skipped and fields the value leaves out keep their
// values. Decode() reads the next value the same way and throws it away.
// The connection reads each Request and argument with it; the host side
// reads Responses and replies.
//
// Not safe for concurrent use and not locked: on a connection only the
// thread that holds the reading uses it. When the reader's source has no
// bytes for now (ErrWouldBlock, a socket read without waiting), Decode
// returns that and keeps what has arrived; calling it again later goes on
// where it stopped (definitions already taken in stay taken in).
//
// After a failure the decoder stays usable: reading resumes at the next
// message (or right after the length bytes read, for a bad length), and the
// definitions taken in before the failure stay defined. A message is taken
// in whole before it is decoded, but memory grows only as its bytes arrive,
// whatever length it announces. One part of a large message is not
// gathered with it: a large byte list that opens a value read into a
// record's Bytes field (an InvokeRequest's Payload) goes from the reader
// straight into storage of its own, swapped into the record once the
// message is whole. A call that goes on after ErrWouldBlock is normally
// given the same record; given another, the message is put together again
// and decoded for that one.
//
// What the stream's types hold (definitions, decode plans, remembered
// failures) is bounded by its bytes: 6 bytes per byte of messages read,
// beyond 1 MiB. A definition or a kept failure that would pass that fails
// with "wire: definitions exceed the stream's memory budget", and so does
// every later message, each still read whole, so the stream is only
// drained to its end.
//
// Inside (wire_decoder.cc), the decoder is put together from parts, each
// with its contract at the top of its header: the framing
// (message_reader.h), the definitions and the budget (type_book.h,
// stream_budget.h), the matching of wire types with records
// (plan_book.h), reading values (value_reader.h) and skipping them
// (value_skipper.h).
#pragma once

#include <memory>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_registry.h"
#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::wire {

class WireDecoder {
 public:
  // `in` and `registry` must outlive the decoder; the registry only names
  // types in failure texts.
  explicit WireDecoder(BufferedReader& in, WireRegistry& registry = WireRegistry::Process());
  ~WireDecoder();
  WireDecoder(const WireDecoder&) = delete;
  WireDecoder& operator=(const WireDecoder&) = delete;

  template <record::Record T>
  errors::Error Decode(T& record) {
    return decode(&schema::Of<T>(), &record);
  }
  errors::Error Decode() { return decode(nullptr, nullptr); }

 private:
  class State;
  errors::Error decode(const schema::Type* type, void* record);

  std::unique_ptr<State> state_;
};

}  // namespace cloudfunction::wire
