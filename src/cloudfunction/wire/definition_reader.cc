#include "cloudfunction/wire/definition_reader.h"

#include <algorithm>
#include <cstdint>

#include "cloudfunction/wire/record_fields.h"

namespace cloudfunction::wire::internal {
namespace {

using Shape = Definition::Shape;

errors::Error readInt32(Input& in, std::string_view name, int32_t& out) {
  int64_t x = 0;
  if (errors::Error err = ReadInt(in, x)) return err;
  if (x < INT32_MIN || x > INT32_MAX) return OutOfRange(name);
  out = static_cast<int32_t>(x);
  return nullptr;
}

errors::Error readText(Input& in, std::string_view& out) {
  uint64_t n = 0;
  if (errors::Error err = ReadUint(in, n)) return err;
  if (n >= kMaxMessageBody || n > in.left()) return Fail("bad string slice length: 0");
  out = std::string_view(reinterpret_cast<const char*>(in.at), n);
  in.at += n;
  return nullptr;
}

errors::Error common(Input& in, DefinitionShape& d) {
  return ReadFields(in, 2, [&](int64_t n) -> errors::Error {
    if (n == 0) return readText(in, d.name);
    int32_t id = 0;  // not compared with the message's
    return readInt32(in, "Id", id);
  });
}

// A list of FieldDef values, each given to field(name, type); `count` is
// how many.
template <class Field>
errors::Error fieldList(Input& in, uint64_t& count, Field&& field) {
  uint64_t n = 0;
  if (errors::Error err = ReadUint(in, n)) return err;
  count = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Every element takes at least one byte: a count that the message
    // cannot hold fails before it can make the list grow.
    if (in.empty()) return TooShort(n);
    std::string_view name;
    int32_t type = 0;
    if (errors::Error err = ReadFields(in, 2, [&](int64_t f) -> errors::Error {
          return f == 0 ? readText(in, name) : readInt32(in, "Id", type);
        }))
      return err;
    ++count;
    field(name, type);
  }
  return nullptr;
}

errors::Error shaped(Input& in, Shape shape, DefinitionDraft& draft) {
  DefinitionShape& d = draft.shape;
  d.shape = shape;
  switch (shape) {
    case Shape::Array:
      return ReadFields(in, 3, [&](int64_t n) -> errors::Error {
        if (n == 0) return common(in, d);
        if (n == 1) return readInt32(in, "Elem", d.elem);
        return ReadInt(in, d.len);
      });
    case Shape::List:
      return ReadFields(in, 2, [&](int64_t n) -> errors::Error {
        return n == 0 ? common(in, d) : readInt32(in, "Elem", d.elem);
      });
    case Shape::Map:
      return ReadFields(in, 3, [&](int64_t n) -> errors::Error {
        if (n == 0) return common(in, d);
        return n == 1 ? readInt32(in, "Key", d.key) : readInt32(in, "Elem", d.elem);
      });
    case Shape::Record:
      return ReadFields(in, 2, [&](int64_t n) -> errors::Error {
        if (n == 0) return common(in, d);
        draft.fields = in;
        d.nameBytes = 0;
        return fieldList(in, d.fields, [&](std::string_view name, int32_t) {
          d.nameBytes += PackedNameSize(name);
        });
      });
    default: return ReadFields(in, 1, [&](int64_t) { return common(in, d); });
  }
}

}  // namespace

uint8_t* PackName(uint8_t* at, std::string_view name) {
  const uint64_t n = name.size();
  if (n <= 0x7F) {
    *at++ = static_cast<uint8_t>(n);
  } else {
    const std::size_t bytes = UintSize(n) - 1;
    *at++ = static_cast<uint8_t>(256 - bytes);
    for (std::size_t i = bytes; i-- > 0;) *at++ = static_cast<uint8_t>(n >> (8 * i));
  }
  return std::copy(name.begin(), name.end(), at);
}

errors::Error DefinitionReader::Read(Input& in, DefinitionDraft& out) {
  bool chosen = false;
  return ReadFields(in, 7, [&](int64_t n) -> errors::Error {
    DefinitionDraft scratch;
    DefinitionDraft& into = chosen ? scratch : out;
    chosen = true;
    switch (n) {
      case 0: return shaped(in, Shape::Array, into);
      case 1: return shaped(in, Shape::List, into);
      case 2: return shaped(in, Shape::Record, into);
      case 3: return shaped(in, Shape::Map, into);
      case 4: return shaped(in, Shape::Opaque, into);
      case 5: return shaped(in, Shape::OpaqueBinary, into);
      default: return shaped(in, Shape::OpaqueText, into);
    }
  });
}

void DefinitionReader::Store(const DefinitionDraft& draft, const Definition& def) {
  if (def.fieldCount() == 0) return;
  Input in = draft.fields;
  int32_t* types = DefinitionTable::Types(def);
  uint8_t* names = DefinitionTable::Names(def);
  uint64_t count = 0;
  static_cast<void>(fieldList(in, count, [&](std::string_view name, int32_t type) {
    *types++ = type;
    names = PackName(names, name);
  }));  // read before: cannot fail
}

}  // namespace cloudfunction::wire::internal
