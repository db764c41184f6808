// TypeBook: the types one stream has defined, and what the decoder keeps
// of them within the stream's memory budget.
//
// Does: Define takes in a TypeDefinition (a definition message, or one
// inside an interface value) with DefinitionReader and stores it in the
// stream's DefinitionTable; Known and Lookup find a definition by id, the
// predefined ones (16 to 24) included, and Lookup notes a peer id that is
// not defined yet (a miss), which a MissWatch sees. Every definition taken
// in tells the parts that keep failures (ProvisionalKeeper: the plan book
// and the skipper) to forget those that met an undefined type, since the
// new type may mend them. Charge, Hold and Release count what the stream's
// types hold in its StreamBudget: the table, plus what the keepers hold.
// Owns: the definition table (definitions never change or move while the
// book lives: plans and marks point at them). Not the budget, nor the
// keepers.
// Assumes: the budget and the keepers outlive the book (the decoder's
// state holds all of them); at most kMaxKeepers keepers.
// Thread safety: none; the decoder's reading thread is its only user. The
// predefined definitions are one table for the process, made on first use
// and marked skippable then, never after.
// Failures: "wire: duplicate type received" for an id below 64 or one
// defined already, the reader's texts, "extra data in buffer" after a
// definition message's value, and "wire: definitions exceed the stream's
// memory budget" (kept in the budget) when the definition would pass the
// budget or the table can index no more. Nothing is defined by a failure.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/wire/stream_budget.h"
#include "cloudfunction/wire/wire_definition_table.h"
#include "cloudfunction/wire/wire_definitions.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire::internal {

// Whether `id` is one of the basic types (1 to 8), which have no definition.
inline bool IsBasic(int64_t id) { return id >= kBoolId && id <= kInterfaceId; }

// Keeps failures for the stream, some of which met a type not defined yet.
class ProvisionalKeeper {
 public:
  // A definition has arrived: forgets the failures that met an undefined
  // type, and releases what they held from the budget.
  virtual void ForgetProvisional() = 0;

 protected:
  ~ProvisionalKeeper() = default;
};

class TypeBook {
 public:
  static constexpr std::size_t kMaxKeepers = 2;

  explicit TypeBook(StreamBudget& budget) : budget_(budget) {}
  TypeBook(const TypeBook&) = delete;
  TypeBook& operator=(const TypeBook&) = delete;

  // Told to forget at every definition, in the order added.
  void AddKeeper(ProvisionalKeeper& keeper) {
    assert(keeperCount_ < kMaxKeepers);
    keepers_[keeperCount_++] = &keeper;
  }

  // Reads a TypeDefinition and, when it is whole, defines `id` with it. A
  // definition message (`wholeMessage`) holds nothing else.
  errors::Error Define(uint64_t id, Input& in, bool wholeMessage);

  // The definition of `id`, if there is one, without noting a miss.
  const Definition* Known(int64_t id) const {
    if (const Definition* d = predefined(id)) return d;
    if (id < kFirstPeerId) return nullptr;
    return table_.Find(static_cast<uint64_t>(id));
  }
  // The definition of `id`, noting a miss for a peer id not defined yet.
  const Definition* Lookup(int64_t id) {
    if (const Definition* d = predefined(id)) return d;
    if (id < kFirstPeerId) return nullptr;
    if (const Definition* d = table_.Find(static_cast<uint64_t>(id))) return d;
    missed_ = true;  // may yet be defined
    return nullptr;
  }

  // Fails, for this and every later value, once what the stream's types
  // hold with `bytes` more would pass what its bytes allow.
  errors::Error Charge(std::size_t bytes) { return budget_.Check(table_.Bytes() + bytes); }
  void Hold(std::size_t bytes) { budget_.Hold(bytes); }
  void Release(std::size_t bytes) { budget_.Release(bytes); }

  // Watches for misses from its making to End, as a match or a walk that
  // keeps its outcome does: End tells whether one was met (the outcome is
  // provisional), and a miss stays noted for an enclosing watch.
  class MissWatch {
   public:
    explicit MissWatch(TypeBook& book) : book_(book), outer_(book.missed_) { book.missed_ = false; }
    bool End() {
      const bool missed = book_.missed_;
      book_.missed_ = outer_ || missed;
      return missed;
    }

   private:
    TypeBook& book_;
    bool outer_;
  };
  // A kept outcome that was provisional counts as a miss again.
  void NoteMiss(bool provisional) { missed_ = missed_ || provisional; }

 private:
  // The predefined definition of `id` (16 to 24), else none.
  static const Definition* predefined(int64_t id) {
    return id < kTypeDefinitionId || id > kOpaqueDefId ? nullptr : findPredefined(id);
  }
  static const Definition* findPredefined(int64_t id);

  StreamBudget& budget_;
  DefinitionTable table_;
  bool missed_ = false;  // a peer id was looked up and is not defined yet
  std::array<ProvisionalKeeper*, kMaxKeepers> keepers_{};
  std::size_t keeperCount_ = 0;
};

}  // namespace cloudfunction::wire::internal
