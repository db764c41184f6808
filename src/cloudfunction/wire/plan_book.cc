/*
 * Builds the Plan by which a wire record is read into a local record. A lookup goes from findPlan,
 * which keeps outcomes, to matchRecord, which pairs fields by name, to fieldPlan, which returns to
 * RecordPlan for nested records and to itself for lists. Kept outcomes and list plans are held in
 * the TypeBook's budget, and ForgetProvisional releases the failures that met an undefined type.
 */
#include "cloudfunction/wire/plan_book.h"

#include <string>
#include <string_view>

#include "cloudfunction/wire/definition_reader.h"
#include "cloudfunction/wire/value_skipper.h"
#include "cloudfunction/wire/wire_definitions.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire::internal {

using schema::Kind;
using Shape = Definition::Shape;

namespace {

// Whether every field of the wire record is the local record's field of
// the same place, and those below are direct too.
bool isDirect(const Plan& plan, const schema::Type& local) {
  if (plan.def->fieldCount() != local.fields.size() || plan.matched.size() != local.fields.size())
    return false;
  // Slots follow wire order, so wire fields {A, B} against local {B, A} fail at i = 0: the slot
  // points at local.fields[1]. A null slot.plan is a basic field and needs no further check.
  for (std::size_t i = 0; i < plan.matched.size(); ++i) {
    const Slot& slot = plan.matched[i];
    if (slot.field != i || slot.local != &local.fields[i]) return false;
    if (slot.plan != nullptr && !slot.plan->direct) return false;
  }
  return true;
}

}  // namespace

errors::Error PlanBook::findPlan(int64_t wireType, const schema::Type& local, bool top,
                                 const Plan*& out) {
  auto key = std::make_tuple(wireType, &local, top);
  if (auto it = records_.find(key); it != records_.end()) {
    if (it->second.err) {
      // No lookup runs for a kept failure, so the book is told of the miss here; an enclosing
      // match that rests on it then counts as provisional too.
      book_.NoteMiss(it->second.provisional);
      return it->second.err;
    }
    out = it->second.plan.get();
    // Recent entries carry no `top` flag, so only plans for the top may enter.
    if (top) remember(wireType, local, out);
    return nullptr;
  }
  TypeBook::MissWatch watch(book_);
  Match match;
  match.err = matchRecord(wireType, local, top, match.plan);
  match.provisional = watch.End();
  if (match.err) {
    match.plan.reset();
    if (match.provisional) provisional_.push_back(key);
  }
  // The Plan lives on the heap, so this pointer survives the move of `match` into the map.
  out = match.plan.get();
  errors::Error err = match.err;
  book_.Hold(MatchCost(match));
  records_.emplace(key, std::move(match));
  if (errors::Error over = book_.Charge(0)) return over;
  return err;
}

void PlanBook::remember(int64_t wireType, const schema::Type& local, const Plan* plan) {
  recent_[nextRecent_] = Recent{wireType, &local, plan};
  // With four entries, the fifth plan remembered replaces the first: (3 + 1) % 4 = 0.
  nextRecent_ = (nextRecent_ + 1) % recent_.size();
}

errors::Error PlanBook::matchRecord(int64_t wireType, const schema::Type& local, bool top,
                                    std::unique_ptr<Plan>& out) {
  const Definition* def = book_.Lookup(wireType);
  if (def == nullptr && !IsBasic(wireType)) return Fail("unknown type id or corrupted data");
  if (def == nullptr || def->shape != Shape::Record)
    return Fail("type mismatch in decoder: want struct type " + local.printed + "; got non-struct");

  auto plan = std::make_unique<Plan>();
  plan->def = def;
  bool matched = false;
  NameCursor names(*def);
  for (std::size_t i = 0; i < def->fieldCount(); ++i) {
    std::string_view name = names.Next();
    int64_t type = def->type(i);
    if (name.empty())
      return Fail("empty name for remote field of type " + std::string(def->name()));
    const schema::Field* lf = nullptr;
    // The loop runs to the end, so of several exported fields with one name the last is taken.
    for (const schema::Field& f : local.fields) {
      if (f.exported && f.name == name) lf = &f;
    }
    if (lf == nullptr) {
      if (errors::Error err = skipper_.CheckSkippable(type)) return err;
      continue;
    }
    matched = true;
    bool compatible = false;
    Slot slot{i, lf, type, nullptr};
    if (errors::Error err = fieldPlan(type, schema::Target(*lf->type), compatible, slot.plan))
      return err;
    if (!compatible) {
      return Fail("wrong type (" + lf->type->printed + ") for received field " +
                  std::string(def->name()) + "." + std::string(name));
    }
    plan->matched.push_back(slot);
  }
  // Only the top demands a match: a nested record sharing no field is accepted, as is an empty
  // record on either side.
  if (top && !matched && !local.fields.empty() && def->fieldCount() != 0)
    return Fail("type mismatch: no fields matched compiling decoder for " + local.bareName);
  plan->matched.shrink_to_fit();
  plan->direct = isDirect(*plan, local);
  out = std::move(plan);
  return nullptr;
}

// Whether wire type `wireType` can be read into a field of type `local`
// (with references followed), and how.
errors::Error PlanBook::fieldPlan(int64_t wireType, const schema::Type& local, bool& compatible,
                                  const Plan*& out) {
  out = nullptr;
  // A mismatch leaves this false without an error, so that matchRecord can name the field; a
  // nested record's failure is returned as it is.
  compatible = false;
  if (local.kind == Kind::Record) {
    compatible = true;
    return RecordPlan(wireType, local, false, out);
  }
  if (local.kind == Kind::List) {
    const Definition* def = book_.Lookup(wireType);
    if (def == nullptr || def->shape != Shape::List) return nullptr;
    bool elemCompatible = false;
    const Plan* elem = nullptr;
    if (errors::Error err = fieldPlan(def->elem, schema::Target(*local.elem), elemCompatible, elem))
      return err;
    if (!elemCompatible) return nullptr;
    auto plan = std::make_unique<Plan>();
    // No element plan means basic elements, which are direct.
    plan->direct = elem == nullptr || elem->direct;
    plan->elem = elem;
    out = plan.get();
    lists_.push_back(std::move(plan));
    book_.Hold(sizeof(Plan));
    compatible = true;
    return nullptr;
  }
  compatible = wireType == basicWireId(local.kind);
  return nullptr;
}

void PlanBook::ForgetProvisional() {
  for (const auto& key : provisional_) {
    if (auto it = records_.find(key); it != records_.end()) {
      // The cost is computed from the entry, so it is released before the erase. Only failures are
      // erased, and they hold no plan that a slot or recent_ could point to.
      book_.Release(MatchCost(it->second));
      records_.erase(it);
    }
  }
  provisional_.clear();
}

}  // namespace cloudfunction::wire::internal
