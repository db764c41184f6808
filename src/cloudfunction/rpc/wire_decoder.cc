#include "cloudfunction/rpc/wire_decoder.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloudfunction/rpc/wire_definitions.h"
#include "cloudfunction/rpc/wire_format.h"

namespace cloudfunction::rpc {
namespace {

using schema::Kind;
using wire::Fail;
using wire::Input;

// A type definition as a stream carries it, or as the predefined ones are.
struct Definition {
  enum class Shape { None, Array, List, Record, Map, Opaque, OpaqueBinary, OpaqueText };
  struct Field {
    std::string name;
    int64_t type;
  };
  Shape shape = Shape::None;
  std::string name;
  std::vector<Field> fields;  // Record
  int64_t elem = 0;           // Array, List, Map
  int64_t key = 0;            // Map
  int64_t len = 0;            // Array
};

bool isBasic(int64_t id) { return id >= kBoolId && id <= kInterfaceId; }

int64_t basicId(Kind kind) { return basicWireId(kind); }

// The predefined definitions (ids 16 to 24), derived from the same records
// that the writing side encodes definitions with.
const Definition* predefined(int64_t id) {
  static const auto* table = [] {
    auto* t = new std::array<Definition, kOpaqueDefId - kTypeDefinitionId + 1>();
    WireRegistry ids;  // a fresh registry knows exactly the predefined types
    auto idOf = [&](const schema::Type& type) -> int64_t {
      const schema::Type& target = schema::Target(type);
      int64_t basic = basicId(target.kind);
      if (basic > 0) return basic;
      return ids.Resolve(target).id;
    };
    auto record = [&](const schema::Type& type, int32_t id) {
      Definition& d = (*t)[id - kTypeDefinitionId];
      d.shape = Definition::Shape::Record;
      d.name = type.name;
      for (const schema::Field& f : type.fields)
        d.fields.push_back({std::string(f.name), idOf(*f.type)});
    };
    record(schema::Of<TypeDefinition>(), kTypeDefinitionId);
    record(schema::Of<ArrayDef>(), kArrayDefId);
    record(schema::Of<CommonDef>(), kCommonDefId);
    record(schema::Of<ListDef>(), kListDefId);
    record(schema::Of<RecordDef>(), kRecordDefId);
    record(schema::Of<FieldDef>(), kFieldDefId);
    record(schema::Of<MapDef>(), kMapDefId);
    record(schema::Of<OpaqueDef>(), kOpaqueDefId);
    Definition& list = (*t)[kFieldDefListId - kTypeDefinitionId];
    list.shape = Definition::Shape::List;
    list.elem = idOf(*schema::Of<FieldDefList>().elem);
    return t;
  }();
  if (id < kTypeDefinitionId || id > kOpaqueDefId) return nullptr;
  return &(*table)[id - kTypeDefinitionId];
}

Definition fromTypeDefinition(const TypeDefinition& d) {
  using Shape = Definition::Shape;
  Definition out;
  auto common = [&](Shape shape, const CommonDef& c) {
    out.shape = shape;
    out.name = c.Name;
  };
  if (d.Array) {
    common(Shape::Array, d.Array->Common);
    out.elem = d.Array->Elem;
    out.len = d.Array->Len;
  } else if (d.List) {
    common(Shape::List, d.List->Common);
    out.elem = d.List->Elem;
  } else if (d.Record) {
    common(Shape::Record, d.Record->Common);
    for (const auto& f : d.Record->Fields_) out.fields.push_back({f->Name, f->Id});
  } else if (d.Map) {
    common(Shape::Map, d.Map->Common);
    out.key = d.Map->Key;
    out.elem = d.Map->Elem;
  } else if (d.Opaque) {
    common(Shape::Opaque, d.Opaque->Common);
  } else if (d.OpaqueBinary) {
    common(Shape::OpaqueBinary, d.OpaqueBinary->Common);
  } else if (d.OpaqueText) {
    common(Shape::OpaqueText, d.OpaqueText->Common);
  }
  return out;
}

// How to decode one wire type into one local type: for a record, what to do
// with each wire field; for a list, how to decode its elements.
struct Plan;
struct Slot {
  const schema::Field* local = nullptr;  // none: skipped
  int64_t wire = 0;
  const Plan* plan = nullptr;  // for record and list fields
};
struct Plan {
  std::vector<Slot> slots;
  int64_t elemWire = 0;
  const Plan* elem = nullptr;
};

constexpr uint64_t kNegativeStep = uint64_t{1} << 63;
// A message buffer larger than this is given back after use.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
// Bytes asked of the stream at a time while a large message arrives.
constexpr std::size_t kGatherChunk = std::size_t{64} << 10;

const errors::Error& errInvalidLength() {
  static const errors::Error* err = new errors::Error(errors::New("invalid message length"));
  return *err;
}

}  // namespace

class WireDecoder::State {
 public:
  State(BufferedReader& in, WireRegistry& registry) : in_(in), registry_(registry) {}

  errors::Error decode(const schema::Type* type, void* record) {
    for (;;) {
      Input in{};
      if (errors::Error err = readMessage(in)) return err;
      bool isValue = false;
      errors::Error err = takeMessage(in, type, record, isValue);
      dropMessage();
      if (err || isValue) return err;
    }
  }

 private:
  errors::Error readMessage(Input& in) {
    if (errors::Error err = in_.Fill(1)) return err;
    if (in_.buffered() == 0) return ErrEOF();
    uint8_t first = in_.data()[0];
    in_.Consume(1);
    uint64_t length = first;
    if (first > 0x7F) {
      std::size_t count = 256 - first;
      if (count > 8) return Fail("encoded unsigned integer out of range");
      if (errors::Error err = in_.Fill(count)) return err;
      if (in_.buffered() < count) {
        in_.Consume(in_.buffered());
        return ErrUnexpectedEOF();
      }
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in_.data()[i];
      in_.Consume(count);
    }
    if (length >= kMaxMessageBody) return errInvalidLength();

    if (length <= in_.capacity()) {
      // Decoded where it lies in the read buffer.
      if (errors::Error err = in_.Fill(length)) return err;
      if (in_.buffered() < length) {
        in_.Consume(in_.buffered());
        return ErrUnexpectedEOF();
      }
      in = Input{in_.data(), in_.data() + length};
      pending_ = length;
      return nullptr;
    }
    // Larger than the buffer: gathered as the bytes arrive, never allocated
    // ahead on the strength of the announced length alone.
    big_.clear();
    while (big_.size() < length) {
      std::size_t old = big_.size();
      std::size_t want = std::min<uint64_t>(length - old, kGatherChunk);
      big_.resize(old + want);
      std::size_t n = 0;
      errors::Error err = in_.ReadSome({big_.data() + old, want}, n);
      big_.resize(old + n);
      if (err) return err;
      if (n == 0) return ErrUnexpectedEOF();
    }
    in = Input{big_.data(), big_.data() + big_.size()};
    return nullptr;
  }

  void dropMessage() {
    in_.Consume(pending_);
    pending_ = 0;
    if (big_.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(big_);
  }

  errors::Error takeMessage(Input& in, const schema::Type* type, void* record, bool& isValue) {
    int64_t id = 0;
    if (errors::Error err = wire::ReadInt(in, id)) return err;
    if (id < 0) {
      return takeDefinition(0 - static_cast<uint64_t>(id), in, true);
    }
    isValue = true;
    if (type == nullptr) return discard(id, in);
    const Plan* plan = nullptr;
    if (errors::Error err = recordPlan(id, *type, true, plan)) return err;
    return decodeRecord(*plan, record, in);
  }

  // Reads a TypeDefinition and, when it is whole, defines `id` with it. A
  // definition message holds nothing else.
  errors::Error takeDefinition(uint64_t id, Input& in, bool wholeMessage) {
    if (id < kFirstPeerId || table_.count(id) != 0) return Fail("duplicate type received");
    TypeDefinition def;
    const Plan* plan = nullptr;
    if (errors::Error err =
            recordPlan(kTypeDefinitionId, schema::Of<TypeDefinition>(), false, plan))
      return err;
    if (errors::Error err = decodeRecord(*plan, &def, in)) return err;
    if (wholeMessage && !in.empty()) return errors::New("extra data in buffer");
    // The id inside the definition is not compared with the message's.
    table_.emplace(id, fromTypeDefinition(def));
    return nullptr;
  }

  const Definition* lookup(int64_t id) const {
    if (const Definition* d = predefined(id)) return d;
    if (id < kFirstPeerId) return nullptr;
    auto it = table_.find(static_cast<uint64_t>(id));
    return it == table_.end() ? nullptr : &it->second;
  }

  // The plan for a value of wire type `wireType` read into the local record
  // `local`; every failure of matching comes from here, before any byte of
  // the value is decoded.
  errors::Error recordPlan(int64_t wireType, const schema::Type& local, bool top,
                           const Plan*& out) {
    auto key = std::make_tuple(wireType, &local, top);
    if (auto it = records_.find(key); it != records_.end()) {
      out = it->second.get();
      return nullptr;
    }
    const Definition* def = lookup(wireType);
    if (def == nullptr && !isBasic(wireType)) return Fail("unknown type id or corrupted data");
    if (def == nullptr || def->shape != Definition::Shape::Record)
      return Fail("type mismatch in decoder: want struct type " + local.printed +
                  "; got non-struct");

    auto plan = std::make_unique<Plan>();
    plan->slots.resize(def->fields.size());
    bool matched = false;
    for (std::size_t i = 0; i < def->fields.size(); ++i) {
      const Definition::Field& wf = def->fields[i];
      if (wf.name.empty()) return Fail("empty name for remote field of type " + def->name);
      Slot& slot = plan->slots[i];
      slot.wire = wf.type;
      const schema::Field* lf = nullptr;
      for (const schema::Field& f : local.fields) {
        if (f.exported && f.name == wf.name) lf = &f;
      }
      if (lf == nullptr) {
        if (errors::Error err = checkSkippable(wf.type)) return err;
        continue;
      }
      matched = true;
      bool compatible = false;
      if (errors::Error err = fieldPlan(wf.type, schema::Target(*lf->type), compatible, slot.plan))
        return err;
      if (!compatible) {
        return Fail("wrong type (" + lf->type->printed + ") for received field " + def->name + "." +
                    wf.name);
      }
      slot.local = lf;
    }
    if (top && !matched && !local.fields.empty() && !def->fields.empty())
      return Fail("type mismatch: no fields matched compiling decoder for " + local.bareName);
    out = plan.get();
    records_.emplace(key, std::move(plan));
    return nullptr;
  }

  // Fails unless every value of wire type `id` can be skipped: every type
  // it reaches must be defined and be of some kind. Walked with a list of
  // its own, since definitions can chain to any depth.
  errors::Error checkSkippable(int64_t id) {
    std::vector<int64_t> pending{id};
    std::unordered_set<int64_t> reached;
    while (!pending.empty()) {
      int64_t t = pending.back();
      pending.pop_back();
      if (isBasic(t) || skippable_.count(t) != 0) continue;
      const Definition* def = lookup(t);
      if (def == nullptr) return Fail("bad data: undefined type " + registry_.Describe(t));
      if (def->shape == Definition::Shape::None)
        return Fail("bad data: ignore can't handle type " + registry_.Describe(t));
      if (!reached.insert(t).second) continue;
      for (const Definition::Field& f : def->fields) pending.push_back(f.type);
      if (def->shape == Definition::Shape::List || def->shape == Definition::Shape::Array ||
          def->shape == Definition::Shape::Map)
        pending.push_back(def->elem);
      if (def->shape == Definition::Shape::Map) pending.push_back(def->key);
    }
    // Definitions never change, so what was shown stays shown.
    skippable_.insert(reached.begin(), reached.end());
    return nullptr;
  }

  // Whether wire type `wireType` can be read into a field of type `local` (with
  // references followed), and how.
  errors::Error fieldPlan(int64_t wireType, const schema::Type& local, bool& compatible,
                          const Plan*& out) {
    out = nullptr;
    compatible = false;
    if (local.kind == Kind::Record) {
      compatible = true;
      return recordPlan(wireType, local, false, out);
    }
    if (local.kind == Kind::List) {
      const Definition* def = lookup(wireType);
      if (def == nullptr || def->shape != Definition::Shape::List) return nullptr;
      bool elemCompatible = false;
      const Plan* elem = nullptr;
      if (errors::Error err =
              fieldPlan(def->elem, schema::Target(*local.elem), elemCompatible, elem))
        return err;
      if (!elemCompatible) return nullptr;
      auto plan = std::make_unique<Plan>();
      plan->elemWire = def->elem;
      plan->elem = elem;
      out = plan.get();
      lists_.push_back(std::move(plan));
      compatible = true;
      return nullptr;
    }
    compatible = wireType == basicId(local.kind);
    return nullptr;
  }

  errors::Error decodeRecord(const Plan& plan, void* record, Input& in) {
    int64_t field = -1;
    const int64_t count = static_cast<int64_t>(plan.slots.size());
    while (!in.empty()) {
      uint64_t step = 0;
      if (errors::Error err = wire::ReadUint(in, step)) return err;
      if (step >= kNegativeStep) return Fail("decode: corrupted data: negative delta");
      if (step == 0) break;
      if (step > static_cast<uint64_t>(count - 1 - field))
        return Fail("bad data: field numbers out of bounds");
      field += static_cast<int64_t>(step);
      const Slot& slot = plan.slots[static_cast<std::size_t>(field)];
      errors::Error err = slot.local ? decodeValue(*slot.local->type, slot.local->at(record),
                                                   slot.wire, slot.plan, slot.local->name, in)
                                     : skip(slot.wire, in);
      if (err) return err;
    }
    return nullptr;
  }

  static errors::Error outOfRange(std::string_view name) {
    return errors::New("value for \"" + std::string(name) + "\" out of range");
  }

  static bool outOfSingle(double x) { return std::isfinite(x) && std::fabs(x) > FLT_MAX; }

  // Reads one value of a compatible wire type into `value` of type `type`.
  // `name` is the record field it belongs to, for range failures.
  errors::Error decodeValue(const schema::Type& type, void* value, int64_t wireType,
                            const Plan* plan, std::string_view name, Input& in) {
    switch (type.kind) {
      case Kind::Bool: {
        uint64_t u = 0;
        if (errors::Error err = wire::ReadUint(in, u)) return err;
        *static_cast<bool*>(value) = u != 0;
        return nullptr;
      }
      case Kind::Int: {
        int64_t x = 0;
        if (errors::Error err = wire::ReadInt(in, x)) return err;
        if (x < type.minInt || x > type.maxInt) return outOfRange(name);
        type.storeInt(value, x);
        return nullptr;
      }
      case Kind::Uint: {
        uint64_t u = 0;
        if (errors::Error err = wire::ReadUint(in, u)) return err;
        if (u > type.maxUint) return outOfRange(name);
        type.storeUint(value, u);
        return nullptr;
      }
      case Kind::Float: {
        uint64_t u = 0;
        if (errors::Error err = wire::ReadUint(in, u)) return err;
        double x = wire::UintToFloat(u);
        if (type.single && outOfSingle(x)) return outOfRange(name);
        type.storeComplex(value, {x, 0});
        return nullptr;
      }
      case Kind::Complex: {
        uint64_t re = 0, im = 0;
        if (errors::Error err = wire::ReadUint(in, re)) return err;
        if (errors::Error err = wire::ReadUint(in, im)) return err;
        std::complex<double> c(wire::UintToFloat(re), wire::UintToFloat(im));
        if (type.single && (outOfSingle(c.real()) || outOfSingle(c.imag())))
          return outOfRange(name);
        type.storeComplex(value, c);
        return nullptr;
      }
      case Kind::String:
      case Kind::Bytes: {
        uint64_t n = 0;
        if (errors::Error err = wire::ReadUint(in, n)) return err;
        if (n >= kMaxMessageBody || n > in.left()) {
          return Fail(type.kind == Kind::String ? "bad string slice length: 0"
                                                : "bad []uint8 slice length: 0");
        }
        const uint8_t* begin = in.at;
        in.at += n;
        if (type.kind == Kind::String)
          static_cast<std::string*>(value)->assign(reinterpret_cast<const char*>(begin), n);
        else
          static_cast<record::Bytes*>(value)->assign(begin, in.at);
        return nullptr;
      }
      case Kind::Record: return decodeRecord(*plan, value, in);
      case Kind::Reference:
        return decodeValue(*type.elem, type.ensure(value), wireType, plan, name, in);
      case Kind::List: {
        uint64_t n = 0;
        if (errors::Error err = wire::ReadUint(in, n)) return err;
        type.clear(value);
        for (uint64_t i = 0; i < n; ++i) {
          // Every element takes at least one byte: a count that the message
          // cannot hold fails before it can make the list grow.
          if (in.empty()) return tooShort(n);
          if (errors::Error err =
                  decodeValue(*type.elem, type.append(value), plan->elemWire, plan->elem, name, in))
            return err;
        }
        return nullptr;
      }
    }
    return nullptr;
  }

  static errors::Error tooShort(uint64_t count) {
    return Fail("decoding array or slice: length exceeds input size (" + std::to_string(count) +
                " elements)");
  }

  // Reads a value with no record to hold it.
  errors::Error discard(int64_t id, Input& in) {
    const Definition* def = lookup(id);
    if (def == nullptr && !isBasic(id)) return Fail("unknown type id or corrupted data");
    // As when a record is given: what cannot be skipped fails up front.
    if (errors::Error err = checkSkippable(id)) return err;
    if (def == nullptr || def->shape != Definition::Shape::Record) {
      uint64_t step = 0;
      if (errors::Error err = wire::ReadUint(in, step)) return err;
      if (step != 0) return Fail("decode: corrupted data: non-zero delta for singleton");
    }
    return skip(id, in);
  }

  // Skips one value of wire type `id`. Nesting is followed with a stack of
  // its own, so deeply nested input cannot exhaust the call stack.
  errors::Error skip(int64_t id, Input& in) {
    using Shape = Definition::Shape;
    struct Frame {
      const Definition* def;
      int64_t field;   // Record: the last field number
      uint64_t count;  // List, Array, Map: elements announced
      uint64_t left;   // and still to come
      bool keyNext;    // Map: the next item is a key
    };
    std::vector<Frame> stack;

    // Skips a value of a kind without parts, or pushes a frame for its parts.
    auto begin = [&](int64_t t) -> errors::Error {
      uint64_t u = 0;
      switch (t) {
        case kBoolId:
        case kIntId:
        case kUintId:
        case kFloatId: return wire::ReadUint(in, u);
        case kComplexId:
          if (errors::Error err = wire::ReadUint(in, u)) return err;
          return wire::ReadUint(in, u);
        case kBytesId:
        case kStringId: return skipBytes(in);
        case kInterfaceId: return skipInterface(in);
        default: break;
      }
      const Definition* def = lookup(t);
      if (def == nullptr) return Fail("bad data: undefined type " + registry_.Describe(t));
      switch (def->shape) {
        case Shape::None:
          return Fail("bad data: ignore can't handle type " + registry_.Describe(t));
        case Shape::Record: stack.push_back({def, -1, 0, 0, false}); return nullptr;
        case Shape::List:
        case Shape::Map:
        case Shape::Array:
          if (errors::Error err = wire::ReadUint(in, u)) return err;
          if (def->shape == Shape::Array && (def->len < 0 || u != static_cast<uint64_t>(def->len)))
            return Fail("length mismatch in ignoreArray");
          stack.push_back({def, 0, u, u, true});
          return nullptr;
        case Shape::Opaque:
        case Shape::OpaqueBinary:
        case Shape::OpaqueText: {
          if (errors::Error err = wire::ReadUint(in, u)) return err;
          if (u > in.left()) {
            return Fail(def->shape == Shape::Opaque         ? "bad length of Opaque value"
                        : def->shape == Shape::OpaqueBinary ? "bad length of OpaqueBinary value"
                                                            : "bad length of OpaqueText value");
          }
          in.at += u;
          return nullptr;
        }
      }
      return nullptr;
    };

    if (errors::Error err = begin(id)) return err;
    while (!stack.empty()) {
      Frame& f = stack.back();
      int64_t next = 0;
      if (f.def->shape == Shape::Record) {
        if (in.empty()) {
          stack.pop_back();
          continue;
        }
        uint64_t step = 0;
        if (errors::Error err = wire::ReadUint(in, step)) return err;
        if (step >= kNegativeStep) return Fail("ignore decode: corrupted data: negative delta");
        if (step == 0) {
          stack.pop_back();
          continue;
        }
        int64_t fields = static_cast<int64_t>(f.def->fields.size());
        if (step > static_cast<uint64_t>(fields - 1 - f.field))
          return Fail("bad data: field numbers out of bounds");
        f.field += static_cast<int64_t>(step);
        next = f.def->fields[static_cast<std::size_t>(f.field)].type;
      } else {
        if (f.left == 0) {
          stack.pop_back();
          continue;
        }
        if (in.empty()) return tooShort(f.count);
        if (f.def->shape == Shape::Map && f.keyNext) {
          next = f.def->key;
          f.keyNext = false;
        } else {
          next = f.def->elem;
          f.keyNext = true;
          --f.left;
        }
      }
      if (errors::Error err = begin(next)) return err;
    }
    return nullptr;
  }

  static errors::Error skipBytes(Input& in) {
    uint64_t n = 0;
    return skipBytes(in, n);
  }
  static errors::Error skipBytes(Input& in, uint64_t& n) {
    if (errors::Error err = wire::ReadUint(in, n)) return err;
    if (n >= kMaxMessageBody || n > in.left()) return Fail("slice length too large");
    in.at += n;
    return nullptr;
  }

  // An interface value: the name of its concrete type (empty for an absent
  // value, which ends there); definitions, each a negated id and a
  // TypeDefinition, taken in as from the stream; the concrete type id; the
  // value's bytes, counted.
  errors::Error skipInterface(Input& in) {
    uint64_t nameLength = 0;
    if (errors::Error err = skipBytes(in, nameLength)) return err;
    if (nameLength == 0) return nullptr;
    for (;;) {
      int64_t id = 0;
      if (errors::Error err = wire::ReadInt(in, id)) return err;
      if (id >= 0) break;
      if (errors::Error err = takeDefinition(0 - static_cast<uint64_t>(id), in, false)) return err;
    }
    return skipBytes(in);
  }

  BufferedReader& in_;
  WireRegistry& registry_;
  std::size_t pending_ = 0;   // bytes of the current message still in the read buffer
  std::vector<uint8_t> big_;  // a message larger than the read buffer
  std::unordered_map<uint64_t, Definition> table_;
  std::unordered_set<int64_t> skippable_;  // types shown to be skippable
  std::map<std::tuple<int64_t, const schema::Type*, bool>, std::unique_ptr<Plan>> records_;
  std::vector<std::unique_ptr<Plan>> lists_;
};

WireDecoder::WireDecoder(BufferedReader& in, WireRegistry& registry)
    : state_(std::make_unique<State>(in, registry)) {}

WireDecoder::~WireDecoder() = default;

errors::Error WireDecoder::decode(const schema::Type* type, void* record) {
  std::lock_guard lock(mu_);
  return state_->decode(type, record);
}

}  // namespace cloudfunction::rpc
