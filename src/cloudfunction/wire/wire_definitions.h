// The records in which type definitions travel. Their ids are predefined
// (16 to 24) and their definitions are never sent: writer and reader both
// know them. WireRegistry writes definitions as values of TypeDefinition and
// WireDecoder reads them back with the same encoder and decoder as every
// other value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloudfunction/record/record.h"
#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::wire {

// Predefined type ids.
enum WireTypeId : int32_t {
  kBoolId = 1,
  kIntId = 2,
  kUintId = 3,
  kFloatId = 4,
  kBytesId = 5,
  kStringId = 6,
  kComplexId = 7,
  kInterfaceId = 8,
  kTypeDefinitionId = 16,
  kArrayDefId = 17,
  kCommonDefId = 18,
  kListDefId = 19,
  kRecordDefId = 20,
  kFieldDefId = 21,
  kFieldDefListId = 22,
  kMapDefId = 23,
  kOpaqueDefId = 24,
  kFirstPeerId = 64,      // the lowest id a peer may define
  kFirstAssignedId = 65,  // the first id this process hands out
};

// The predefined id of a basic kind; -1 for records, references and lists,
// whose ids depend on the type.
constexpr int32_t basicWireId(schema::Kind kind) {
  switch (kind) {
    case schema::Kind::Bool: return kBoolId;
    case schema::Kind::Int: return kIntId;
    case schema::Kind::Uint: return kUintId;
    case schema::Kind::Float: return kFloatId;
    case schema::Kind::Complex: return kComplexId;
    case schema::Kind::Bytes: return kBytesId;
    case schema::Kind::String: return kStringId;
    case schema::Kind::Record:
    case schema::Kind::Reference:
    case schema::Kind::List: return -1;
  }
  return -1;
}

struct CommonDef {
  std::string Name;
  int32_t Id = 0;
  static constexpr auto Fields() {
    return record::fields(record::field("Name", &CommonDef::Name),
                          record::field("Id", &CommonDef::Id));
  }
};

struct ArrayDef {
  CommonDef Common;
  int32_t Elem = 0;
  int64_t Len = 0;
  static constexpr auto Fields() {
    return record::fields(record::field("Common", &ArrayDef::Common),
                          record::field("Elem", &ArrayDef::Elem),
                          record::field("Len", &ArrayDef::Len));
  }
};

struct ListDef {
  CommonDef Common;
  int32_t Elem = 0;
  static constexpr auto Fields() {
    return record::fields(record::field("Common", &ListDef::Common),
                          record::field("Elem", &ListDef::Elem));
  }
};

struct FieldDef {
  std::string Name;
  int32_t Id = 0;
  static constexpr auto Fields() {
    return record::fields(record::field("Name", &FieldDef::Name),
                          record::field("Id", &FieldDef::Id));
  }
};

using FieldDefList = std::vector<std::unique_ptr<FieldDef>>;

struct RecordDef {
  CommonDef Common;
  FieldDefList Fields_;  // travels as "Fields"; the name Fields() is the field list
  static constexpr auto Fields() {
    return record::fields(record::field("Common", &RecordDef::Common),
                          record::field("Fields", &RecordDef::Fields_));
  }
};

struct MapDef {
  CommonDef Common;
  int32_t Key = 0;
  int32_t Elem = 0;
  static constexpr auto Fields() {
    return record::fields(record::field("Common", &MapDef::Common),
                          record::field("Key", &MapDef::Key), record::field("Elem", &MapDef::Elem));
  }
};

struct OpaqueDef {
  CommonDef Common;
  static constexpr auto Fields() {
    return record::fields(record::field("Common", &OpaqueDef::Common));
  }
};

// Exactly one field is set by a writer.
struct TypeDefinition {
  std::unique_ptr<ArrayDef> Array;
  std::unique_ptr<ListDef> List;
  std::unique_ptr<RecordDef> Record;
  std::unique_ptr<MapDef> Map;
  std::unique_ptr<OpaqueDef> Opaque;
  std::unique_ptr<OpaqueDef> OpaqueBinary;
  std::unique_ptr<OpaqueDef> OpaqueText;
  static constexpr auto Fields() {
    using T = TypeDefinition;
    return record::fields(record::field("Array", &T::Array), record::field("List", &T::List),
                          record::field("Record", &T::Record), record::field("Map", &T::Map),
                          record::field("Opaque", &T::Opaque),
                          record::field("OpaqueBinary", &T::OpaqueBinary),
                          record::field("OpaqueText", &T::OpaqueText));
  }
};

}  // namespace cloudfunction::wire
