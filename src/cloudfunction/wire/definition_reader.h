// DefinitionReader: reads a TypeDefinition value (the records of
// wire_definitions.h, read as the generic decoder would read them) straight
// into the compact form of the definition table, and the packed field names
// that the table holds and NameCursor walks.
//
// Does: Read takes the value into a draft that sizes the definition's
// storage (DefinitionTable::Cost, Add) without holding anything of its
// own; Store then writes a record's field types and names, read once
// already, into the definition made for the draft. A value that sets
// several shapes is the first of them; the others are read only for their
// failures. The id inside the definition is not compared with the
// message's.
// Owns: nothing; a draft points into the message it was read from.
// Assumes: the message outlives the draft; Store is given the draft's
// own definition, made from draft.shape.
// Thread safety: plain functions, no state.
// Failures: the texts of reading the records' fields ("wire: bad string
// slice length: 0", `value for "Elem" out of range`, the walk's texts of
// record_fields.h, a field list longer than its message), the first one
// met; Store cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/wire/wire_definition_table.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire::internal {

// Field names are stored one after another, each after its length in the
// wire's unsigned form: what one takes, and writing one at `at`.
inline std::size_t UintSize(uint64_t v) {
  return v <= 0x7F ? 1 : 1 + static_cast<std::size_t>((64 - __builtin_clzll(v) + 7) / 8);
}
inline std::size_t PackedNameSize(std::string_view name) {
  return UintSize(name.size()) + name.size();
}
uint8_t* PackName(uint8_t* at, std::string_view name);

// Walks the field names of a definition in order.
class NameCursor {
 public:
  explicit NameCursor(const Definition& def) : at_(def.names()) {}
  std::string_view Next() {
    uint64_t n = *at_++;
    if (n > 0x7F) {
      const std::size_t bytes = 256 - n;
      n = 0;
      for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | *at_++;
    }
    std::string_view name(reinterpret_cast<const char*>(at_), n);
    at_ += n;
    return name;
  }

 private:
  const uint8_t* at_;
};

// A TypeDefinition read, not yet stored: its shape, with the name in the
// message, and where the message holds its field list.
struct DefinitionDraft {
  DefinitionShape shape;
  Input fields{};
};

class DefinitionReader {
 public:
  static errors::Error Read(Input& in, DefinitionDraft& out);
  static void Store(const DefinitionDraft& draft, const Definition& def);
};

}  // namespace cloudfunction::wire::internal
