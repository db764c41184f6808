// Plan, Slot and Match: what the decoder keeps of matching one wire type
// with one local type, made by the plan book (plan_book.h), followed by the
// value reader (value_reader.h), and kept as failures by the skipper
// (value_skipper.h) too.
//
// Does: nothing; these are the records, and what one costs the stream's
// budget (MatchCost).
// Owns: a Match owns its plan; a plan points at the stream's definitions,
// the local schema and the plans of its fields, which it does not own.
// Assumes: the definitions, the schema and the plans pointed at live as
// long as the plan (the stream's TypeBook and plan book hold them).
// Thread safety: immutable once made; used by the decoder's reading
// thread only.
// Failures: a Match holds either a plan or the failure of matching, kept
// and given again for every later value of the same types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/wire/wire_definition_table.h"
#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::wire::internal {

// How to decode one wire record into one local record: the wire fields
// that the local record holds, in field order; the others are skipped by
// their wire types. For a list, how to decode its elements. A direct plan
// is one whose wire type has the local type's own fields, in its order and
// of its kinds, at every depth: its values are read by the local type's
// compiled walk (schema::Type::readFields), with no plan needed.
struct Plan;
struct Slot {
  std::size_t field = 0;  // the wire field number
  const schema::Field* local = nullptr;
  int64_t wire = 0;
  const Plan* plan = nullptr;  // for record and list fields
};
struct Plan {
  const Definition* def = nullptr;  // Record
  std::vector<Slot> matched;
  bool direct = false;
  const Plan* elem = nullptr;
};

// The outcome of matching a wire type with a local one, kept for the
// stream. A failure that met an undefined type is provisional: it is
// forgotten when a definition arrives.
struct Match {
  std::unique_ptr<Plan> plan;
  errors::Error err;
  bool provisional = false;
};

// Beyond the text of its failure, what one kept match costs: the map node,
// the error object and the plan.
inline constexpr std::size_t kMatchCost = 160;

inline std::size_t MatchCost(const Match& match) {
  std::size_t cost = kMatchCost;
  if (match.err) cost += match.err->Error().size();
  if (match.plan) cost += match.plan->matched.size() * sizeof(Slot);
  return cost;
}

}  // namespace cloudfunction::wire::internal
