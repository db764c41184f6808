// StreamBudget: what the types of one stream may hold, measured against the
// bytes the stream has brought.
//
// Does: MessageReader counts every message's bytes in it as the message's
// length is read (Received); TypeBook, the plan book and the skipper count
// in it what they keep about the stream's types beyond the definition table
// (decode plans, kept failures: Hold, Release). Check fails once what the
// types hold would pass kPerByte bytes per byte brought, beyond
// kAllowance; an honest peer's definitions, of named fields, hold about
// two bytes per byte sent, a stream of empty field entries five.
// Owns: the counts and the kept failure; none of the memory it measures.
// Assumes: its owner (the decoder's state) outlives the parts that count in
// it; what is released was held.
// Thread safety: none; the decoder's reading thread is its only user.
// Failure: once over, "wire: definitions exceed the stream's memory
// budget" is kept (Over) and stays: the decoder reads every later message
// whole and fails it with that text, so the stream is only drained to its
// end. The failure is one object for every stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire::internal {

class StreamBudget {
 public:
  // Bytes that may be held per byte of messages read, beyond kAllowance.
  static constexpr std::size_t kPerByte = 6;
  static constexpr std::size_t kAllowance = std::size_t{1} << 20;

  // A message of `bytes` (with its length) has been announced.
  void Received(uint64_t bytes) { received_ += bytes; }
  // What kept plans and failures hold, beyond the definition table.
  void Hold(std::size_t bytes) { held_ += bytes; }
  void Release(std::size_t bytes) { held_ -= bytes; }

  // Fails, for this and every later value, once `more` (the definition
  // table's bytes and any about to be added) with what is held would pass
  // what the bytes allow.
  errors::Error Check(std::size_t more) {
    const std::size_t held = more + held_;
    if (held <= kAllowance || held - kAllowance <= kPerByte * received_) return nullptr;
    return Exceed();
  }
  // Marks the budget passed, whatever the counts say.
  errors::Error Exceed() {
    static const errors::Error* err =
        new errors::Error(Fail("definitions exceed the stream's memory budget"));
    over_ = *err;
    return over_;
  }
  // The kept failure, or none while within the budget.
  const errors::Error& Over() const { return over_; }

 private:
  uint64_t received_ = 0;  // bytes of the messages read
  std::size_t held_ = 0;
  errors::Error over_;
};

}  // namespace cloudfunction::wire::internal
