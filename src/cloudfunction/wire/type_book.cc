#include "cloudfunction/wire/type_book.h"

#include "cloudfunction/wire/definition_reader.h"
#include "cloudfunction/wire/wire_registry.h"
#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::wire::internal {
namespace {

// The predefined definitions (ids 16 to 24), derived from the same records
// that the writing side encodes definitions with.
const DefinitionTable& predefinedTable() {
  static const auto* table = [] {
    auto* t = new DefinitionTable();
    WireRegistry ids;  // a fresh registry knows exactly the predefined types
    auto idOf = [&](const schema::Type& type) -> int32_t {
      const schema::Type& target = schema::Target(type);
      int64_t basic = basicWireId(target.kind);
      if (basic > 0) return static_cast<int32_t>(basic);
      return static_cast<int32_t>(ids.Resolve(target).id);
    };
    auto record = [&](const schema::Type& type, int32_t id) {
      DefinitionShape shape{Definition::Shape::Record, 0, 0, 0, type.name, type.fields.size(), 0};
      for (const schema::Field& f : type.fields) shape.nameBytes += PackedNameSize(f.name);
      const Definition* d = t->Add(static_cast<uint64_t>(id), shape);
      int32_t* types = DefinitionTable::Types(*d);
      uint8_t* names = DefinitionTable::Names(*d);
      for (const schema::Field& f : type.fields) {
        *types++ = idOf(*f.type);
        names = PackName(names, f.name);
      }
    };
    record(schema::Of<TypeDefinition>(), kTypeDefinitionId);
    record(schema::Of<ArrayDef>(), kArrayDefId);
    record(schema::Of<CommonDef>(), kCommonDefId);
    record(schema::Of<ListDef>(), kListDefId);
    record(schema::Of<RecordDef>(), kRecordDefId);
    record(schema::Of<FieldDef>(), kFieldDefId);
    DefinitionShape list;
    list.shape = Definition::Shape::List;
    list.elem = idOf(*schema::Of<FieldDefList>().elem);
    t->Add(kFieldDefListId, list);
    record(schema::Of<MapDef>(), kMapDefId);
    record(schema::Of<OpaqueDef>(), kOpaqueDefId);
    // Every type they reach is defined: all of them can be skipped.
    for (int64_t id = kTypeDefinitionId; id <= kOpaqueDefId; ++id)
      t->Find(static_cast<uint64_t>(id))->marks =
          static_cast<uint8_t>(Definition::kShared | Definition::kSkippable);
    return t;
  }();
  return *table;
}

}  // namespace

const Definition* TypeBook::findPredefined(int64_t id) {
  return predefinedTable().Find(static_cast<uint64_t>(id));
}

errors::Error TypeBook::Define(uint64_t id, Input& in, bool wholeMessage) {
  if (id < kFirstPeerId || table_.Find(id) != nullptr) return Fail("duplicate type received");
  DefinitionDraft draft;
  if (errors::Error err = DefinitionReader::Read(in, draft)) return err;
  if (wholeMessage && !in.empty()) return errors::New("extra data in buffer");
  // The id inside the definition is not compared with the message's.
  if (errors::Error err = Charge(DefinitionTable::Cost(draft.shape))) return err;
  const Definition* def = table_.Add(id, draft.shape);
  if (def == nullptr) return budget_.Exceed();
  DefinitionReader::Store(draft, *def);
  // A new type may mend what failed for want of it.
  for (std::size_t i = 0; i < keeperCount_; ++i) keepers_[i]->ForgetProvisional();
  return nullptr;
}

}  // namespace cloudfunction::wire::internal
