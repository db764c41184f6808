// ValueSkipper: reads values that no local record holds, by their wire
// types alone: a field the local record lacks, a value decoded with
// nothing to hold it, an interface value's parts.
//
// Does: Skip reads one value of a wire type past its end, following
// nesting with a stack of its own (the frames below the top packed as
// bytes, a few per level), so deeply nested input cannot exhaust the call
// stack. Discard reads a value message's value with no record: what cannot
// be skipped fails up front, as when a record is given. CheckSkippable
// tells whether every value of a wire type can be skipped: every type it
// reaches must be defined and be of some kind; a type shown skippable is
// marked so on its definition, one shown not is kept as a failure. An
// interface value's definitions are taken into the TypeBook as the
// stream's.
// Owns: the failures of CheckSkippable, held in the stream's budget; the
// provisional ones (met an undefined type) are forgotten at the next
// definition (ProvisionalKeeper).
// Assumes: the book and the registry outlive it; the registry only names
// types in failure texts.
// Thread safety: none; the decoder's reading thread is its only user.
// Failures: "wire: unknown type id or corrupted data", "wire: bad data:
// undefined type T", "wire: bad data: ignore can't handle type T",
// "wire: slice length too large", "wire: length mismatch in ignoreArray",
// "wire: bad length of Opaque value" (and of OpaqueBinary, OpaqueText),
// "wire: ignore decode: corrupted data: negative delta", "wire: bad data:
// field numbers out of bounds", a list longer than its message, EOF inside
// a map, "wire: decode: corrupted data: non-zero delta for singleton",
// the book's failures for an interface's definitions, and "wire:
// definitions exceed the stream's memory budget" when a kept failure would
// pass it. The bytes read before a failure stay read.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/wire/decode_plan.h"
#include "cloudfunction/wire/type_book.h"
#include "cloudfunction/wire/wire_format.h"
#include "cloudfunction/wire/wire_registry.h"

namespace cloudfunction::wire::internal {

class ValueSkipper final : public ProvisionalKeeper {
 public:
  ValueSkipper(TypeBook& book, WireRegistry& registry) : book_(book), registry_(registry) {}
  ValueSkipper(const ValueSkipper&) = delete;
  ValueSkipper& operator=(const ValueSkipper&) = delete;

  // Skips one value of wire type `id`.
  errors::Error Skip(int64_t id, Input& in);
  // Reads the value of a value message of wire type `id` with no record to
  // hold it.
  errors::Error Discard(int64_t id, Input& in);
  // Fails unless every value of wire type `id` can be skipped. Both
  // outcomes are kept for the stream.
  errors::Error CheckSkippable(int64_t id);

  void ForgetProvisional() override;

 private:
  errors::Error skipInterface(Input& in);

  TypeBook& book_;
  WireRegistry& registry_;
  // Types shown not to be skippable, as matches without a plan.
  std::unordered_map<int64_t, Match> unskippable_;
  std::vector<int64_t> provisional_;  // those of them that met an undefined type
};

}  // namespace cloudfunction::wire::internal
