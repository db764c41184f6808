// PlanBook: matches the wire types of one stream with local records and
// keeps the outcomes, so that each pair is matched once per stream.
//
// Does: RecordPlan gives the plan for reading a value of a wire record
// type into a local record: the writer's fields are matched to the
// record's exported fields by exact name, each matched pair must have
// compatible types (records within records, lists of compatible elements,
// basic kinds of the same kind), and a field the record lacks must be
// skippable (ValueSkipper::CheckSkippable). Every failure of matching
// comes from here, before any byte of the value is decoded.
// Owns: the plans and failures it keeps (records' by wire type, local type
// and whether at the top; lists' for as long as the book), held in the
// stream's budget; the provisional failures (met an undefined type) are
// forgotten at the next definition (ProvisionalKeeper).
// Assumes: the book, the skipper and the local schema outlive it; a plan
// given out stays valid as long as the book (successes are never
// forgotten).
// Thread safety: none; the decoder's reading thread is its only user.
// Failures: "wire: unknown type id or corrupted data", "wire: type
// mismatch in decoder: want struct type T; got non-struct", "wire: empty
// name for remote field of type T", "wire: wrong type (T) for received
// field R.F", "wire: type mismatch: no fields matched compiling decoder
// for T", the skipper's failures for an unmatched field, and "wire:
// definitions exceed the stream's memory budget" when what is kept would
// pass it. The same failure is given again for the same types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/wire/decode_plan.h"
#include "cloudfunction/wire/type_book.h"
#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::wire::internal {

class ValueSkipper;

class PlanBook final : public ProvisionalKeeper {
 public:
  PlanBook(TypeBook& book, ValueSkipper& skipper) : book_(book), skipper_(skipper) {}
  PlanBook(const PlanBook&) = delete;
  PlanBook& operator=(const PlanBook&) = delete;

  // The plan for a value of wire type `wireType` read into the local record
  // `local`, at the top of a value message or inside one. Both outcomes
  // are kept for the stream.
  errors::Error RecordPlan(int64_t wireType, const schema::Type& local, bool top,
                           const Plan*& out) {
    if (top) {
      for (const Recent& r : recent_) {
        if (r.plan != nullptr && r.wireType == wireType && r.local == &local) {
          out = r.plan;
          return nullptr;
        }
      }
    }
    return findPlan(wireType, local, top, out);
  }

  void ForgetProvisional() override;

 private:
  // RecordPlan's search beyond the recent plans, and the matching.
  errors::Error findPlan(int64_t wireType, const schema::Type& local, bool top, const Plan*& out);
  void remember(int64_t wireType, const schema::Type& local, const Plan* plan);
  errors::Error matchRecord(int64_t wireType, const schema::Type& local, bool top,
                            std::unique_ptr<Plan>& out);
  errors::Error fieldPlan(int64_t wireType, const schema::Type& local, bool& compatible,
                          const Plan*& out);

  TypeBook& book_;
  ValueSkipper& skipper_;
  using PlanKey = std::tuple<int64_t, const schema::Type*, bool>;
  std::map<PlanKey, Match> records_;
  // The plans given out last for the top of a value message: a stream
  // mostly repeats a few pairs (a header, an argument), found here without
  // a search. Plans are never forgotten, so these stay valid.
  struct Recent {
    int64_t wireType = 0;
    const schema::Type* local = nullptr;
    const Plan* plan = nullptr;
  };
  std::array<Recent, 4> recent_{};
  std::size_t nextRecent_ = 0;
  std::vector<std::unique_ptr<Plan>> lists_;
  std::vector<PlanKey> provisional_;  // failures kept that met an undefined type
};

}  // namespace cloudfunction::wire::internal
