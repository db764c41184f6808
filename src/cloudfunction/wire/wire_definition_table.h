// The type definitions one stream has carried, held compactly.
//
// A peer may send a great many definitions, each of a few bytes, so what
// one costs to hold is kept close to what it cost to send: a table entry
// of 16 bytes and an index slot of 4, plus, unless it is bare (no name, no
// fields, no element or key types, no length), one block holding a short
// header, each field's type id, the name and the field names. Blocks come
// from an arena and never move: a Definition found stays where it is for
// the table's life, and decode plans point at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace cloudfunction::wire {

// One definition: this header, then each record field's type id, then the
// name's bytes, then the field names, each after its length.
struct Definition {
  enum class Shape : uint8_t { None, Array, List, Record, Map, Opaque, OpaqueBinary, OpaqueText };
  // What a decoder has learned of the type, kept with it.
  enum Mark : uint8_t {
    kSkippable = 1,  // every value of it can be skipped
    kVisiting = 2,   // reached by the walk in progress
    kShared = 4,     // one object for every stream: never marked
  };

  uint64_t count = 0;  // Record: the fields; Array: the length
  uint64_t nameLength = 0;
  int32_t elem = 0;  // Array, List, Map
  int32_t key = 0;   // Map
  Shape shape = Shape::None;
  mutable uint8_t marks = 0;

  int64_t len() const { return shape == Shape::Array ? static_cast<int64_t>(count) : 0; }
  std::size_t fieldCount() const { return shape == Shape::Record ? count : 0; }
  int32_t type(std::size_t field) const { return types()[field]; }
  std::span<const int32_t> types() const {
    return {reinterpret_cast<const int32_t*>(this + 1), fieldCount()};
  }
  std::string_view name() const {
    return {reinterpret_cast<const char*>(types().data() + fieldCount()), nameLength};
  }
  // The field names, for NameCursor.
  const uint8_t* names() const {
    return reinterpret_cast<const uint8_t*>(name().data() + nameLength);
  }
};

// What a new definition holds; the field types and names are written by the
// caller into the space the table makes for them.
struct DefinitionShape {
  Definition::Shape shape = Definition::Shape::None;
  int32_t elem = 0;
  int32_t key = 0;
  int64_t len = 0;
  std::string_view name;
  uint64_t fields = 0;     // Record
  uint64_t nameBytes = 0;  // the field names with their lengths
};

// Memory that is handed out in blocks that never move, freed all at once.
class Arena {
 public:
  void* Allocate(std::size_t bytes);  // aligned for 8 bytes
  std::size_t Bytes() const { return bytes_; }

 private:
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
  uint64_t* at_ = nullptr;
  std::size_t left_ = 0;        // words from at_ in the current block
  std::size_t blockWords_ = 0;  // the size of the current block
  std::size_t bytes_ = 0;
};

class DefinitionTable {
 public:
  const Definition* Find(uint64_t id) const;
  // The memory that Add(id, shape) would take, beyond what is held now.
  static std::size_t Cost(const DefinitionShape& shape);
  // Defines `id`, which must not be defined yet. Returns the definition,
  // whose field types and names the caller then writes (Types, Names); or
  // nothing when the table holds as many definitions as it can index.
  const Definition* Add(uint64_t id, const DefinitionShape& shape);
  // The memory the table holds.
  std::size_t Bytes() const;

  // Where the caller of Add writes the field types and names of a record
  // that has fields (so a definition of its own).
  static int32_t* Types(const Definition& def) { return const_cast<int32_t*>(def.types().data()); }
  static uint8_t* Names(const Definition& def) { return const_cast<uint8_t*>(def.names()); }

 private:
  struct Entry {
    uint64_t id;
    const Definition* def;
  };
  void grow();

  std::deque<Entry> entries_;
  std::vector<uint32_t> slots_;  // an entry's index + 1, or 0 for none
  Arena arena_;
};

}  // namespace cloudfunction::wire
