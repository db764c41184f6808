/*
 * Assigns each written type its id and builds its definition message once, for all streams to
 * share. Resolve takes the lock and calls idOf, which recurses through fields and elements, adding
 * entries as it meets new types. Both maps lead to the same entries: byType_ owns them, byId_ only
 * points at them.
 */
#include "cloudfunction/wire/wire_registry.h"

#include "cloudfunction/wire/wire_definitions.h"
#include "cloudfunction/wire/wire_encoder.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire {

WireRegistry& WireRegistry::Process() {
  static WireRegistry* registry = new WireRegistry();
  return *registry;
}

WireRegistry::WireRegistry() {
  auto predefined = [this](const schema::Type& type, int32_t id) {
    Entry& e = add(type, type.name, id);
    e.predefined = true;
  };
  predefined(schema::Of<TypeDefinition>(), kTypeDefinitionId);
  predefined(schema::Of<ArrayDef>(), kArrayDefId);
  predefined(schema::Of<CommonDef>(), kCommonDefId);
  predefined(schema::Of<ListDef>(), kListDefId);
  predefined(schema::Of<RecordDef>(), kRecordDefId);
  predefined(schema::Of<FieldDef>(), kFieldDefId);
  predefined(schema::Of<FieldDefList>(), kFieldDefListId);
  predefined(schema::Of<MapDef>(), kMapDefId);
  predefined(schema::Of<OpaqueDef>(), kOpaqueDefId);
}

WireRegistry::Entry& WireRegistry::add(const schema::Type& type, const std::string& name,
                                       int32_t id) {
  // Held by pointer so that its address survives rehashing: idOf keeps using an entry while its
  // recursion adds others, and callers keep it after the lock is released.
  auto entry = std::make_unique<Entry>();
  entry->id = id;
  entry->name = name;
  entry->type = &type;
  Entry& e = *entry;
  byId_[id] = &e;
  byType_[&type] = std::move(entry);
  return e;
}

const WireRegistry::Entry& WireRegistry::Resolve(const schema::Type& record) {
  // Held over the whole recursion. The mutex is not recursive, so idOf and add must not call
  // Resolve or Describe.
  std::lock_guard lock(mu_);
  int32_t id = idOf(record, record.name);
  return *byId_.at(id);
}

int32_t WireRegistry::idOf(const schema::Type& type, const std::string& name) {
  using schema::Kind;
  if (int32_t basic = basicWireId(type.kind); basic > 0) return basic;
  // A reference has no id of its own and takes that of what it refers to.
  if (type.kind == Kind::Reference) return idOf(*type.elem, name);
  if (auto it = byType_.find(&type); it != byType_.end()) return it->second->id;

  // A record takes its id before its fields' types; a list after its element.
  TypeDefinition def;
  Entry* e = nullptr;
  auto noteBelow = [&](const schema::Type& t) {
    const schema::Type& target = schema::Target(t);
    if (target.kind == Kind::Record || target.kind == Kind::List)
      e->below.push_back(byType_.at(&target).get());
  };
  if (type.kind == Kind::Record) {
    // Ids start at 65. A new record with a string field and a list of new records gets 65, the
    // inner record 66 and the list 67.
    e = &add(type, name, ++last_);
    def.Record = std::make_unique<RecordDef>();
    def.Record->Common = CommonDef{name, e->id};
    for (const schema::Field& f : type.fields) {
      // The name comes from the target because a reference's own name is empty.
      int32_t fieldId = idOf(*f.type, schema::Target(*f.type).name);
      def.Record->Fields_.push_back(
          std::make_unique<FieldDef>(FieldDef{std::string(f.name), fieldId}));
      noteBelow(*f.type);
    }
  } else {
    int32_t elemId = idOf(*type.elem, type.elem->name);
    e = &add(type, name, ++last_);
    def.List = std::make_unique<ListDef>();
    def.List->Common = CommonDef{name, e->id};
    def.List->Elem = elemId;
    noteBelow(*type.elem);
  }

  std::string body;
  // The negative id marks a definition: 65 goes as -65, which travels as 129.
  wire::AppendInt(body, -static_cast<int64_t>(e->id));
  // A definition holds no lists with absent elements, so this cannot fail.
  static_cast<void>(wire::EncodeValue(body, schema::Of<TypeDefinition>(), &def));
  // The length can be written only now, since it counts the finished body.
  wire::AppendUint(e->definition, body.size());
  e->definition += body;
  return e->id;
}

std::string WireRegistry::Describe(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = byId_.find(id);
  // Ids of basic kinds are not in the map, so they end here too.
  if (it == byId_.end()) return "<nil>";
  return it->second->type->printed;
}

}  // namespace cloudfunction::wire
