#include "cloudfunction/wire/value_reader.h"

#include <complex>
#include <string>

#include "cloudfunction/wire/value_codec.h"

namespace cloudfunction::wire::internal {
namespace {

using codec::OutOfSingle;
using schema::Kind;

}  // namespace

bool ValueReader::FindLeadingBytes(Input& head, const schema::Type& type, LeadingBytes& found,
                                   uint64_t& size) {
  int64_t id = 0;
  if (ReadInt(head, id) || id < 0) return false;
  const Plan* plan = nullptr;
  if (plans_.RecordPlan(id, type, true, plan)) return false;  // kept: the decode fails alike
  uint64_t step = 0;
  if (ReadUint(head, step) || step == 0 || step > plan->def->fieldCount()) return false;
  const auto field = static_cast<std::size_t>(step - 1);
  if (plan->matched.empty() || plan->matched.front().field != field) return false;
  const Slot& slot = plan->matched.front();
  if (slot.local->type->kind != Kind::Bytes) return false;
  if (ReadUint(head, size)) return false;
  found = LeadingBytes{&type, plan, &slot, static_cast<int64_t>(field)};
  return true;
}

errors::Error ValueReader::ReadAfterLeading(const LeadingBytes& leading, record::Bytes& bytes,
                                            void* record, Input& in) {
  static_cast<record::Bytes*>(leading.slot->local->at(record))->swap(bytes);
  return decodeRecord(*leading.plan, *leading.type, record, in, leading.field);
}

// Inlined into the field walk below: most fields are read without a call.
// The kinds that hold values of their own go through decodeRecord and
// decodeNested, so that this does not call itself.
[[gnu::always_inline]] inline errors::Error ValueReader::decodeValue(const schema::Type& type,
                                                                     void* value, const Plan* plan,
                                                                     std::string_view name,
                                                                     Input& in) {
  switch (type.kind) {
    case Kind::Bool: {
      uint64_t u = 0;
      if (errors::Error err = ReadUint(in, u)) return err;
      *static_cast<bool*>(value) = u != 0;
      return nullptr;
    }
    case Kind::Int: {
      int64_t x = 0;
      if (errors::Error err = ReadInt(in, x)) return err;
      if (x < type.minInt || x > type.maxInt) return OutOfRange(name);
      type.storeInt(value, x);
      return nullptr;
    }
    case Kind::Uint: {
      uint64_t u = 0;
      if (errors::Error err = ReadUint(in, u)) return err;
      if (u > type.maxUint) return OutOfRange(name);
      type.storeUint(value, u);
      return nullptr;
    }
    case Kind::Float: {
      uint64_t u = 0;
      if (errors::Error err = ReadUint(in, u)) return err;
      double x = UintToFloat(u);
      if (type.single && OutOfSingle(x)) return OutOfRange(name);
      type.storeComplex(value, {x, 0});
      return nullptr;
    }
    case Kind::Complex: {
      uint64_t re = 0, im = 0;
      if (errors::Error err = ReadUint(in, re)) return err;
      if (errors::Error err = ReadUint(in, im)) return err;
      std::complex<double> c(UintToFloat(re), UintToFloat(im));
      if (type.single && (OutOfSingle(c.real()) || OutOfSingle(c.imag()))) return OutOfRange(name);
      type.storeComplex(value, c);
      return nullptr;
    }
    case Kind::String:
    case Kind::Bytes: {
      uint64_t n = 0;
      if (errors::Error err = ReadUint(in, n)) return err;
      if (n >= kMaxMessageBody || n > in.left()) {
        return Fail(type.kind == Kind::String ? "bad string slice length: 0"
                                              : "bad []uint8 slice length: 0");
      }
      const uint8_t* begin = in.at;
      in.at += n;
      if (type.kind == Kind::String) {
        // Appended to the emptied text rather than assigned: the bytes are
        // the message's, never the text's own, so there is no overlap to
        // allow for, and the capacity kept is used alike.
        auto& text = *static_cast<std::string*>(value);
        text.clear();
        text.append(reinterpret_cast<const char*>(begin), n);
      } else {
        static_cast<record::Bytes*>(value)->assign(begin, in.at);
      }
      return nullptr;
    }
    case Kind::Record: return decodeRecord(*plan, type, value, in);
    case Kind::Reference:
    case Kind::List: return decodeNested(type, value, plan, name, in);
  }
  return nullptr;
}

errors::Error ValueReader::decodeNested(const schema::Type& type, void* value, const Plan* plan,
                                        std::string_view name, Input& in) {
  if (type.kind == Kind::Reference)
    return decodeValue(*type.elem, type.ensure(value), plan, name, in);
  uint64_t n = 0;
  if (errors::Error err = ReadUint(in, n)) return err;
  type.clear(value);
  for (uint64_t i = 0; i < n; ++i) {
    // Every element takes at least one byte: a count that the message
    // cannot hold fails before it can make the list grow.
    if (in.empty()) return TooShort(n);
    if (errors::Error err = decodeValue(*type.elem, type.append(value), plan->elem, name, in))
      return err;
  }
  return nullptr;
}

errors::Error ValueReader::decodeRecord(const Plan& plan, const schema::Type& type, void* record,
                                        Input& in, int64_t after) {
  if (plan.direct) return type.readFields(record, in, after);
  const Definition& def = *plan.def;
  // The matched slots are in field order, as the fields arrive: `next` is
  // the first one not yet passed.
  const Slot* next = plan.matched.data();
  const Slot* const end = next + plan.matched.size();
  return ReadFields(
      in, static_cast<int64_t>(def.fieldCount()),
      [&](int64_t n) -> errors::Error {
        const auto field = static_cast<std::size_t>(n);
        while (next != end && next->field < field) ++next;
        if (next != end && next->field == field) {
          const schema::Field& local = *next->local;
          return decodeValue(*local.type, local.at(record), next->plan, local.name, in);
        }
        return skipper_.Skip(def.type(field), in);
      },
      after);
}

}  // namespace cloudfunction::wire::internal
