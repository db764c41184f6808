#include "cloudfunction/wire/wire_decoder.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloudfunction/wire/message_buffer.h"
#include "cloudfunction/wire/wire_definition_table.h"
#include "cloudfunction/wire/wire_definitions.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire {
namespace {

using schema::Kind;
using wire::Fail;
using wire::Input;

using Definition = wire::Definition;
using wire::DefinitionShape;
using wire::DefinitionTable;

// Field names are stored one after another, each after its length in the
// wire's unsigned form.
std::size_t uintSize(uint64_t v) {
  return v <= 0x7F ? 1 : 1 + static_cast<std::size_t>((64 - __builtin_clzll(v) + 7) / 8);
}
uint8_t* putName(uint8_t* at, std::string_view name) {
  const uint64_t n = name.size();
  if (n <= 0x7F) {
    *at++ = static_cast<uint8_t>(n);
  } else {
    const std::size_t bytes = uintSize(n) - 1;
    *at++ = static_cast<uint8_t>(256 - bytes);
    for (std::size_t i = bytes; i-- > 0;) *at++ = static_cast<uint8_t>(n >> (8 * i));
  }
  return std::copy(name.begin(), name.end(), at);
}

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

bool isBasic(int64_t id) { return id >= kBoolId && id <= kInterfaceId; }

int64_t basicId(Kind kind) { return basicWireId(kind); }

// The predefined definitions (ids 16 to 24), derived from the same records
// that the writing side encodes definitions with.
const DefinitionTable& predefinedTable() {
  static const auto* table = [] {
    auto* t = new DefinitionTable();
    WireRegistry ids;  // a fresh registry knows exactly the predefined types
    auto idOf = [&](const schema::Type& type) -> int32_t {
      const schema::Type& target = schema::Target(type);
      int64_t basic = basicId(target.kind);
      if (basic > 0) return static_cast<int32_t>(basic);
      return static_cast<int32_t>(ids.Resolve(target).id);
    };
    auto record = [&](const schema::Type& type, int32_t id) {
      DefinitionShape shape{Definition::Shape::Record, 0, 0, 0, type.name, type.fields.size(), 0};
      for (const schema::Field& f : type.fields)
        shape.nameBytes += uintSize(f.name.size()) + f.name.size();
      const Definition* d = t->Add(static_cast<uint64_t>(id), shape);
      int32_t* types = DefinitionTable::Types(*d);
      uint8_t* names = DefinitionTable::Names(*d);
      for (const schema::Field& f : type.fields) {
        *types++ = idOf(*f.type);
        names = putName(names, f.name);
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

const Definition* predefined(int64_t id) {
  if (id < kTypeDefinitionId || id > kOpaqueDefId) return nullptr;
  return predefinedTable().Find(static_cast<uint64_t>(id));
}

constexpr uint64_t kNegativeStep = uint64_t{1} << 63;
// What a stream's definitions, decode plans and kept failures may hold:
// this many bytes per byte the stream has brought, beyond the allowance.
// An honest peer's definitions, of named fields, hold about two bytes per
// byte sent; a stream of empty field entries five.
constexpr std::size_t kBudgetPerByte = 6;
constexpr std::size_t kBudgetAllowance = std::size_t{1} << 20;
// Beyond the text of its failure, what one kept match costs: the map node,
// the error object and the plan.
constexpr std::size_t kMatchCost = 160;

const errors::Error& errInvalidLength() {
  static const errors::Error* err = new errors::Error(errors::New("invalid message length"));
  return *err;
}

const errors::Error& errOverBudget() {
  static const errors::Error* err =
      new errors::Error(Fail("definitions exceed the stream's memory budget"));
  return *err;
}

errors::Error outOfRange(std::string_view name) {
  return errors::New("value for \"" + std::string(name) + "\" out of range");
}

errors::Error tooShort(uint64_t count) {
  return Fail("decoding array or slice: length exceeds input size (" + std::to_string(count) +
              " elements)");
}

// Reads the fields of one record value, calling part(n) for each field
// number n below `count`; the value ends at a zero step or at the end of
// the input. `field` is the number of a field already read, when the value
// is taken up after it.
template <class Part>
errors::Error readFields(Input& in, int64_t count, Part&& part, int64_t field = -1) {
  while (!in.empty()) {
    uint64_t step = 0;
    if (errors::Error err = wire::ReadUint(in, step)) return err;
    if (step >= kNegativeStep) return Fail("decode: corrupted data: negative delta");
    if (step == 0) break;
    if (step > static_cast<uint64_t>(count - 1 - field))
      return Fail("bad data: field numbers out of bounds");
    field += static_cast<int64_t>(step);
    if (errors::Error err = part(field)) return err;
  }
  return nullptr;
}

errors::Error readInt32(Input& in, std::string_view name, int32_t& out) {
  int64_t x = 0;
  if (errors::Error err = wire::ReadInt(in, x)) return err;
  if (x < INT32_MIN || x > INT32_MAX) return outOfRange(name);
  out = static_cast<int32_t>(x);
  return nullptr;
}

errors::Error readText(Input& in, std::string_view& out) {
  uint64_t n = 0;
  if (errors::Error err = wire::ReadUint(in, n)) return err;
  if (n >= kMaxMessageBody || n > in.left()) return Fail("bad string slice length: 0");
  out = std::string_view(reinterpret_cast<const char*>(in.at), n);
  in.at += n;
  return nullptr;
}

// A TypeDefinition read, not yet stored: its shape, with the name in the
// message, and where the message holds its field list.
struct DefinitionDraft {
  DefinitionShape shape;
  Input fields{};
};

// Reads a TypeDefinition value (the records of wire_definitions.h, read
// as the generic decoder would read them) into a draft that sizes its
// storage. A value that sets several shapes is the first of them; the
// others are read only for their failures. Store then writes a record's
// field list, already read once, into the definition made for it.
class DefinitionReader {
 public:
  using Shape = Definition::Shape;

  static errors::Error Read(Input& in, DefinitionDraft& out) {
    bool chosen = false;
    return readFields(in, 7, [&](int64_t n) -> errors::Error {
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

  static void Store(const DefinitionDraft& draft, const Definition& def) {
    if (def.fieldCount() == 0) return;
    Input in = draft.fields;
    int32_t* types = DefinitionTable::Types(def);
    uint8_t* names = DefinitionTable::Names(def);
    uint64_t count = 0;
    static_cast<void>(fieldList(in, count, [&](std::string_view name, int32_t type) {
      *types++ = type;
      names = putName(names, name);
    }));  // read before: cannot fail
  }

 private:
  static errors::Error common(Input& in, DefinitionShape& d) {
    return readFields(in, 2, [&](int64_t n) -> errors::Error {
      if (n == 0) return readText(in, d.name);
      int32_t id = 0;  // not compared with the message's
      return readInt32(in, "Id", id);
    });
  }

  static errors::Error shaped(Input& in, Shape shape, DefinitionDraft& draft) {
    DefinitionShape& d = draft.shape;
    d.shape = shape;
    switch (shape) {
      case Shape::Array:
        return readFields(in, 3, [&](int64_t n) -> errors::Error {
          if (n == 0) return common(in, d);
          if (n == 1) return readInt32(in, "Elem", d.elem);
          return wire::ReadInt(in, d.len);
        });
      case Shape::List:
        return readFields(in, 2, [&](int64_t n) -> errors::Error {
          return n == 0 ? common(in, d) : readInt32(in, "Elem", d.elem);
        });
      case Shape::Map:
        return readFields(in, 3, [&](int64_t n) -> errors::Error {
          if (n == 0) return common(in, d);
          return n == 1 ? readInt32(in, "Key", d.key) : readInt32(in, "Elem", d.elem);
        });
      case Shape::Record:
        return readFields(in, 2, [&](int64_t n) -> errors::Error {
          if (n == 0) return common(in, d);
          draft.fields = in;
          d.nameBytes = 0;
          return fieldList(in, d.fields, [&](std::string_view name, int32_t) {
            d.nameBytes += uintSize(name.size()) + name.size();
          });
        });
      default: return readFields(in, 1, [&](int64_t) { return common(in, d); });
    }
  }

  // A list of FieldDef values, each given to field(name, type); `count`
  // is how many.
  template <class Field>
  static errors::Error fieldList(Input& in, uint64_t& count, Field&& field) {
    uint64_t n = 0;
    if (errors::Error err = wire::ReadUint(in, n)) return err;
    count = 0;
    for (uint64_t i = 0; i < n; ++i) {
      // Every element takes at least one byte: a count that the message
      // cannot hold fails before it can make the list grow.
      if (in.empty()) return tooShort(n);
      std::string_view name;
      int32_t type = 0;
      if (errors::Error err = readFields(in, 2, [&](int64_t f) -> errors::Error {
            return f == 0 ? readText(in, name) : readInt32(in, "Id", type);
          }))
        return err;
      ++count;
      field(name, type);
    }
    return nullptr;
  }
};

// How to decode one wire record into one local record: the wire fields
// that the local record holds, in field order; the others are skipped by
// their wire types. For a list, how to decode its elements.
struct Plan;
struct Slot {
  std::size_t field = 0;  // the wire field number
  const schema::Field* local = nullptr;
  int64_t wire = 0;
  const Plan* plan = nullptr;  // for record and list fields
};
struct Plan {
  const Definition* def = nullptr;  // Record
  std::vector<Slot> matched;
  int64_t elemWire = 0;
  const Plan* elem = nullptr;
};

// The outcome of matching a wire type with a local one, kept for the
// stream. A failure that met an undefined type is provisional: it is
// forgotten when a definition arrives.
struct Match {
  std::unique_ptr<Plan> plan;
  errors::Error err;
  bool provisional = false;
};

// The frames of a skip below the one being read, packed as bytes: each
// frame's numbers, then its type id, each written so that it reads back
// from the top. A level of nesting costs a few bytes, not a whole frame.
class SkipStack {
 public:
  bool empty() const { return bytes_.empty(); }
  void put(uint64_t v) {
    int groups = 1;
    while (groups < 10 && (v >> (7 * groups)) != 0) ++groups;
    for (int g = groups - 1; g >= 0; --g) {
      uint8_t b = static_cast<uint8_t>((v >> (7 * g)) & 0x7F);
      if (g != groups - 1) b |= 0x80;
      bytes_.push_back(b);
    }
  }
  uint64_t take() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = bytes_.back();
      bytes_.pop_back();
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }

 private:
  std::deque<uint8_t> bytes_;
};

// Bytes of a message's start that hold a value's type id, its first
// field's step and that field's length, whatever their values.
constexpr std::size_t kDirectHead = 27;
// The smallest byte list read straight into its own storage.
constexpr std::size_t kDirectLeast = std::size_t{64} << 10;
// Reserved for such a list ahead of its bytes, at most; past that its
// storage at most doubles.
constexpr std::size_t kDirectReserve = std::size_t{8} << 20;
// The most asked of the source at a time for it, read into the message
// buffer's storage (64 KiB unless a larger message left more).
constexpr std::size_t kDirectStep = std::size_t{256} << 10;

// A message read with its first field's bytes straight into storage of
// their own: what the decode then needs to take it up after that field.
struct DirectField {
  const schema::Type* type = nullptr;  // the record it was read for
  const Plan* plan = nullptr;
  const Slot* slot = nullptr;
  int64_t field = 0;
  uint64_t size = 0;  // the field's length
  record::Bytes bytes;
  std::array<uint8_t, kDirectHead> head{};  // the message's bytes before them
  std::size_t headSize = 0;
  uint64_t tail = 0;  // the message's bytes after them
  bool tailBegun = false;
};

}  // namespace

class WireDecoder::State {
 public:
  State(BufferedReader& in, WireRegistry& registry) : in_(in), registry_(registry) {}

  errors::Error decode(const schema::Type* type, void* record) {
    for (;;) {
      Input in{};
      if (errors::Error err = readMessage(in, type)) return err;
      bool isValue = false;
      // Once over its budget, the stream is read on but taken in no more.
      errors::Error err = overBudget_ ? overBudget_
                          : direct_   ? takeDirect(in, type, record, isValue)
                                      : takeMessage(in, type, record, isValue);
      dropMessage();
      if (err || isValue) return err;
    }
  }

 private:
  using Shape = Definition::Shape;

  // Takes in the next message whole, except a large bytes field read
  // straight into its storage (readDirect). When the source has no bytes
  // for now (ErrWouldBlock), what has arrived is kept: the next call goes
  // on where this one stopped.
  errors::Error readMessage(Input& in, const schema::Type* type) {
    if (!lengthRead_) {
      if (errors::Error err = readLength()) return err;
    }
    uint64_t length = length_;
    if (length <= in_.capacity()) {
      // Decoded where it lies in the read buffer.
      if (errors::Error err = in_.Fill(length)) return keepOnWouldBlock(err);
      lengthRead_ = false;
      if (in_.buffered() < length) {
        in_.Consume(in_.buffered());
        return ErrUnexpectedEOF();
      }
      in = Input{in_.data(), in_.data() + length};
      pending_ = length;
      return nullptr;
    }
    if (!probed_) {
      if (errors::Error err = probeDirect(type)) return keepOnWouldBlock(err);
      probed_ = true;
    }
    if (direct_) {
      if (errors::Error err = readDirect()) return err;
    }
    // Larger than the read buffer: gathered into message_ as the bytes
    // arrive, read straight from the source into its storage.
    MessageBuffer& message = *message_;
    while (!message.Whole()) {
      std::span<uint8_t> room = message.Room();
      std::size_t n = 0;
      if (errors::Error err = in_.ReadSome(room, n)) return keepOnWouldBlock(err);
      if (n == 0) {
        endMessage();
        return ErrUnexpectedEOF();
      }
      message.Added(n);
    }
    lengthRead_ = false;
    in = Input{message.data(), message.data() + message.size()};
    return nullptr;
  }

  // A large value whose first field is a large byte list held by the
  // record as Bytes (an InvokeRequest's Payload) is not gathered whole:
  // the field's bytes go from the source straight into storage of their
  // own, which the decode then swaps into the record, and only the rest of
  // the message is gathered. Looks at the message's first bytes, still in
  // the read buffer, for such a field; anything else, including a failure
  // of those bytes, is left to the whole message's decode.
  errors::Error probeDirect(const schema::Type* type) {
    if (type == nullptr || overBudget_) return nullptr;
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length_, kDirectHead));
    if (errors::Error err = in_.Fill(want)) {
      // The bytes this message brought are gone with it, as when gathered.
      if (err != ErrWouldBlock()) in_.Consume(in_.buffered());
      return err;
    }
    if (in_.buffered() < want) return nullptr;  // the stream ends first
    Input head{in_.data(), in_.data() + want};
    int64_t id = 0;
    if (wire::ReadInt(head, id) || id < 0) return nullptr;
    const Plan* plan = nullptr;
    if (recordPlan(id, *type, true, plan)) return nullptr;  // kept: the decode fails alike
    uint64_t step = 0;
    if (wire::ReadUint(head, step) || step == 0 || step > plan->def->fieldCount()) return nullptr;
    const auto field = static_cast<std::size_t>(step - 1);
    if (plan->matched.empty() || plan->matched.front().field != field) return nullptr;
    const Slot& slot = plan->matched.front();
    if (slot.local->type->kind != Kind::Bytes) return nullptr;
    uint64_t n = 0;
    if (wire::ReadUint(head, n)) return nullptr;
    const auto headSize = static_cast<std::size_t>(head.at - in_.data());
    if (n < kDirectLeast || n > length_ - headSize) return nullptr;
    auto direct = std::make_unique<DirectField>();
    direct->type = type;
    direct->plan = plan;
    direct->slot = &slot;
    direct->field = static_cast<int64_t>(field);
    direct->size = n;
    std::copy(in_.data(), head.at, direct->head.begin());
    direct->headSize = headSize;
    direct->tail = length_ - headSize - n;
    in_.Consume(headSize);
    direct_ = std::move(direct);
    return nullptr;
  }

  // Reads the direct field's bytes, then sets message_ to gather the rest
  // of the message.
  errors::Error readDirect() {
    DirectField& d = *direct_;
    MessageBuffer& scratch = *message_;
    while (d.bytes.size() < d.size) {
      record::Bytes& bytes = d.bytes;
      if (bytes.size() == bytes.capacity()) {
        // Reserved ahead of the bytes up to a bound, then at most doubled.
        bytes.reserve(std::min<uint64_t>(d.size, std::max(kDirectReserve, 2 * bytes.capacity())));
      }
      // The bytes pass through the message buffer, which holds nothing yet.
      scratch.Begin(kDirectStep);
      std::span<uint8_t> room = scratch.Room();
      room = room.first(std::min<uint64_t>(
          {room.size(), d.size - bytes.size(), bytes.capacity() - bytes.size()}));
      std::size_t n = 0;
      if (errors::Error err = in_.ReadSome(room, n)) return keepOnWouldBlock(err);
      if (n == 0) {
        endMessage();
        return ErrUnexpectedEOF();
      }
      bytes.insert(bytes.end(), room.data(), room.data() + n);
    }
    if (!d.tailBegun) {
      scratch.Begin(d.tail);
      d.tailBegun = true;
    }
    return nullptr;
  }

  // Decodes a message read by readDirect, `in` holding what follows the
  // direct field, into a record of the type it was read for; else puts
  // the message together again and decodes it as any other.
  errors::Error takeDirect(Input& in, const schema::Type* type, void* record, bool& isValue) {
    DirectField& d = *direct_;
    if (type == d.type) {
      isValue = true;
      static_cast<record::Bytes*>(d.slot->local->at(record))->swap(d.bytes);
      return decodeRecord(*d.plan, record, in, d.field);
    }
    record::Bytes whole;
    whole.reserve(d.headSize + d.bytes.size() + in.left());
    whole.insert(whole.end(), d.head.begin(), d.head.begin() + d.headSize);
    whole.insert(whole.end(), d.bytes.begin(), d.bytes.end());
    record::Bytes().swap(d.bytes);
    whole.insert(whole.end(), in.at, in.end);
    Input all{whole.data(), whole.data() + whole.size()};
    return takeMessage(all, type, record, isValue);
  }

  // Reads a message's length into length_; nothing is consumed while its
  // bytes have not all arrived.
  errors::Error readLength() {
    if (errors::Error err = in_.Fill(1)) return err;
    if (in_.buffered() == 0) return ErrEOF();
    uint8_t first = in_.data()[0];
    uint64_t length = first;
    std::size_t count = 0;
    if (first > 0x7F) {
      count = 256 - first;
      if (count > 8) {
        in_.Consume(1);
        return Fail("encoded unsigned integer out of range");
      }
      if (errors::Error err = in_.Fill(1 + count)) return err;
      if (in_.buffered() < 1 + count) {
        in_.Consume(in_.buffered());
        return ErrUnexpectedEOF();
      }
      length = 0;
      for (std::size_t i = 1; i <= count; ++i) length = (length << 8) | in_.data()[i];
    }
    in_.Consume(1 + count);
    if (length >= kMaxMessageBody) return errInvalidLength();
    received_ += 1 + count + length;
    lengthRead_ = true;
    length_ = length;
    probed_ = false;
    if (length > in_.capacity()) {
      if (!message_) message_ = std::make_unique<MessageBuffer>();
      message_->Begin(length);
    }
    return nullptr;
  }

  // A failure of the source ends the message, unless it only has no bytes
  // for now.
  errors::Error keepOnWouldBlock(const errors::Error& err) {
    if (err != ErrWouldBlock()) endMessage();
    return err;
  }

  // A message that could not be read whole is given up.
  void endMessage() {
    lengthRead_ = false;
    direct_.reset();
    if (message_) message_->Settle();
  }

  void dropMessage() {
    in_.Consume(pending_);
    pending_ = 0;
    direct_.reset();
    if (message_) message_->Settle();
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
    if (id < kFirstPeerId || table_.Find(id) != nullptr) return Fail("duplicate type received");
    DefinitionDraft draft;
    if (errors::Error err = DefinitionReader::Read(in, draft)) return err;
    if (wholeMessage && !in.empty()) return errors::New("extra data in buffer");
    // The id inside the definition is not compared with the message's.
    if (errors::Error err = charge(DefinitionTable::Cost(draft.shape))) return err;
    const Definition* def = table_.Add(id, draft.shape);
    if (def == nullptr) return overBudget_ = errOverBudget();
    DefinitionReader::Store(draft, *def);
    forgetProvisional();
    return nullptr;
  }

  // Fails, for this and every later value, once what the stream's types
  // hold would pass what its bytes allow.
  errors::Error charge(std::size_t bytes) {
    const std::size_t held = table_.Bytes() + matchBytes_ + bytes;
    if (held <= kBudgetAllowance || held - kBudgetAllowance <= kBudgetPerByte * received_)
      return nullptr;
    overBudget_ = errOverBudget();
    return overBudget_;
  }
  static std::size_t matchCost(const Match& match) {
    std::size_t cost = kMatchCost;
    if (match.err) cost += match.err->Error().size();
    if (match.plan) cost += match.plan->matched.size() * sizeof(Slot);
    return cost;
  }

  // A new type may mend what failed for want of it.
  void forgetProvisional() {
    for (const auto& key : provisionalPlans_) {
      if (auto it = records_.find(key); it != records_.end()) {
        matchBytes_ -= matchCost(it->second);
        records_.erase(it);
      }
    }
    provisionalPlans_.clear();
    for (int64_t t : provisionalSkips_) {
      if (auto it = unskippable_.find(t); it != unskippable_.end()) {
        matchBytes_ -= matchCost(it->second);
        unskippable_.erase(it);
      }
    }
    provisionalSkips_.clear();
  }

  // The definition of `id`, if there is one, without noting a miss.
  const Definition* known(int64_t id) const {
    if (const Definition* d = predefined(id)) return d;
    if (id < kFirstPeerId) return nullptr;
    return table_.Find(static_cast<uint64_t>(id));
  }

  const Definition* lookup(int64_t id) {
    if (const Definition* d = predefined(id)) return d;
    if (id < kFirstPeerId) return nullptr;
    if (const Definition* d = table_.Find(static_cast<uint64_t>(id))) return d;
    missedPeer_ = true;  // may yet be defined
    return nullptr;
  }

  // The plan for a value of wire type `wireType` read into the local record
  // `local`; every failure of matching comes from here, before any byte of
  // the value is decoded. Both outcomes are kept for the stream.
  errors::Error recordPlan(int64_t wireType, const schema::Type& local, bool top,
                           const Plan*& out) {
    auto key = std::make_tuple(wireType, &local, top);
    if (auto it = records_.find(key); it != records_.end()) {
      if (it->second.err) {
        missedPeer_ = missedPeer_ || it->second.provisional;
        return it->second.err;
      }
      out = it->second.plan.get();
      return nullptr;
    }
    bool outer = missedPeer_;
    missedPeer_ = false;
    Match match;
    match.err = matchRecord(wireType, local, top, match.plan);
    match.provisional = missedPeer_;
    missedPeer_ = outer || match.provisional;
    if (match.err) {
      match.plan.reset();
      if (match.provisional) provisionalPlans_.push_back(key);
    }
    out = match.plan.get();
    errors::Error err = match.err;
    matchBytes_ += matchCost(match);
    records_.emplace(key, std::move(match));
    if (errors::Error over = charge(0)) return over;
    return err;
  }

  errors::Error matchRecord(int64_t wireType, const schema::Type& local, bool top,
                            std::unique_ptr<Plan>& out) {
    const Definition* def = lookup(wireType);
    if (def == nullptr && !isBasic(wireType)) return Fail("unknown type id or corrupted data");
    if (def == nullptr || def->shape != Shape::Record)
      return Fail("type mismatch in decoder: want struct type " + local.printed +
                  "; got non-struct");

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
      for (const schema::Field& f : local.fields) {
        if (f.exported && f.name == name) lf = &f;
      }
      if (lf == nullptr) {
        if (errors::Error err = checkSkippable(type)) return err;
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
    if (top && !matched && !local.fields.empty() && def->fieldCount() != 0)
      return Fail("type mismatch: no fields matched compiling decoder for " + local.bareName);
    plan->matched.shrink_to_fit();
    out = std::move(plan);
    return nullptr;
  }

  // Fails unless every value of wire type `id` can be skipped: every type
  // it reaches must be defined and be of some kind. Walked with a list of
  // its own, since definitions can chain to any depth; each type reached
  // is walked once. Both outcomes are kept for the stream.
  errors::Error checkSkippable(int64_t id) {
    if (isBasic(id)) return nullptr;
    if (const Definition* d = known(id); d != nullptr && (d->marks & Definition::kSkippable) != 0)
      return nullptr;
    if (auto it = unskippable_.find(id); it != unskippable_.end()) {
      missedPeer_ = missedPeer_ || it->second.provisional;
      return it->second.err;
    }
    bool outer = missedPeer_;
    missedPeer_ = false;
    // A type reached is marked on its definition; the few without one of
    // their own (undefined, or bare and shared) are kept in a set.
    std::vector<int64_t> pending;
    std::vector<const Definition*> marked;
    std::unordered_set<int64_t> others;
    auto reach = [&](int64_t t) {
      if (isBasic(t)) return;
      const Definition* d = known(t);
      if (d != nullptr && (d->marks & Definition::kSkippable) != 0) return;
      if (d != nullptr && (d->marks & Definition::kShared) == 0) {
        if ((d->marks & Definition::kVisiting) != 0) return;
        d->marks |= Definition::kVisiting;
        marked.push_back(d);
      } else if (!others.insert(t).second) {
        return;
      }
      pending.push_back(t);
    };
    reach(id);
    errors::Error err;
    while (!pending.empty() && !err) {
      int64_t t = pending.back();
      pending.pop_back();
      const Definition* def = lookup(t);
      if (def == nullptr) {
        err = Fail("bad data: undefined type " + registry_.Describe(t));
      } else if (def->shape == Shape::None) {
        err = Fail("bad data: ignore can't handle type " + registry_.Describe(t));
      } else {
        for (int32_t f : def->types()) reach(f);
        if (def->shape == Shape::List || def->shape == Shape::Array || def->shape == Shape::Map)
          reach(def->elem);
        if (def->shape == Shape::Map) reach(def->key);
      }
    }
    // Definitions never change, so what was shown stays shown.
    for (const Definition* d : marked) {
      d->marks &= static_cast<uint8_t>(~Definition::kVisiting);
      if (!err) d->marks |= Definition::kSkippable;
    }
    bool provisional = missedPeer_;
    missedPeer_ = outer || provisional;
    if (!err) return nullptr;
    auto kept = unskippable_.emplace(id, Match{nullptr, err, provisional}).first;
    if (provisional) provisionalSkips_.push_back(id);
    matchBytes_ += matchCost(kept->second);
    if (errors::Error over = charge(0)) return over;
    return err;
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
      if (def == nullptr || def->shape != Shape::List) return nullptr;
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
      matchBytes_ += sizeof(Plan);
      compatible = true;
      return nullptr;
    }
    compatible = wireType == basicId(local.kind);
    return nullptr;
  }

  // Decodes a record value; `after` is the number of a field already
  // read, when the value is taken up after it.
  errors::Error decodeRecord(const Plan& plan, void* record, Input& in, int64_t after = -1) {
    const Definition& def = *plan.def;
    std::size_t next = 0;  // the first matched slot not yet passed
    return readFields(
        in, static_cast<int64_t>(def.fieldCount()),
        [&](int64_t n) -> errors::Error {
          auto field = static_cast<std::size_t>(n);
          while (next < plan.matched.size() && plan.matched[next].field < field) ++next;
          if (next < plan.matched.size() && plan.matched[next].field == field) {
            const Slot& slot = plan.matched[next];
            return decodeValue(*slot.local->type, slot.local->at(record), slot.wire, slot.plan,
                               slot.local->name, in);
          }
          return skip(def.type(field), in);
        },
        after);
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

  // Reads a value with no record to hold it.
  errors::Error discard(int64_t id, Input& in) {
    const Definition* def = lookup(id);
    if (def == nullptr && !isBasic(id)) return Fail("unknown type id or corrupted data");
    // As when a record is given: what cannot be skipped fails up front.
    if (errors::Error err = checkSkippable(id)) return err;
    if (def == nullptr || def->shape != Shape::Record) {
      uint64_t step = 0;
      if (errors::Error err = wire::ReadUint(in, step)) return err;
      if (step != 0) return Fail("decode: corrupted data: non-zero delta for singleton");
    }
    return skip(id, in);
  }

  // Skips one value of wire type `id`. Nesting is followed with a stack of
  // its own, so deeply nested input cannot exhaust the call stack; the
  // frames below the top are packed (SkipStack), and each one's definition
  // is found again by its type id when it comes back to the top.
  errors::Error skip(int64_t id, Input& in) {
    struct Frame {
      int64_t type = 0;
      const Definition* def = nullptr;
      int64_t field = -1;   // Record: the last field number
      uint64_t count = 0;   // List, Array, Map: elements announced
      uint64_t left = 0;    // and still to come
      bool keyNext = true;  // Map: the next item is a key
    };
    SkipStack below;
    Frame top;
    bool any = false;

    auto push = [&](int64_t type, const Definition* def, uint64_t count) {
      if (any) {
        if (top.def->shape == Shape::Record) {
          below.put(static_cast<uint64_t>(top.field + 1));
        } else {
          below.put(top.count);
          below.put(top.left);
          if (top.def->shape == Shape::Map) below.put(top.keyNext ? 1 : 0);
        }
        below.put(wire::IntToUint(top.type));
      }
      top = Frame{type, def, -1, count, count, true};
      any = true;
    };
    auto pop = [&] {
      if (below.empty()) {
        any = false;
        return;
      }
      top = Frame{};
      top.type = wire::UintToInt(below.take());
      top.def = lookup(top.type);  // defined: it was pushed
      if (top.def->shape == Shape::Record) {
        top.field = static_cast<int64_t>(below.take()) - 1;
      } else {
        if (top.def->shape == Shape::Map) top.keyNext = below.take() != 0;
        top.left = below.take();
        top.count = below.take();
      }
    };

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
        case Shape::Record: push(t, def, 0); return nullptr;
        case Shape::List:
        case Shape::Map:
        case Shape::Array:
          if (errors::Error err = wire::ReadUint(in, u)) return err;
          if (def->shape == Shape::Array &&
              (def->len() < 0 || u != static_cast<uint64_t>(def->len())))
            return Fail("length mismatch in ignoreArray");
          push(t, def, u);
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
    while (any) {
      int64_t next = 0;
      if (top.def->shape == Shape::Record) {
        if (in.empty()) {
          pop();
          continue;
        }
        uint64_t step = 0;
        if (errors::Error err = wire::ReadUint(in, step)) return err;
        if (step >= kNegativeStep) return Fail("ignore decode: corrupted data: negative delta");
        if (step == 0) {
          pop();
          continue;
        }
        int64_t fields = static_cast<int64_t>(top.def->fieldCount());
        if (step > static_cast<uint64_t>(fields - 1 - top.field))
          return Fail("bad data: field numbers out of bounds");
        top.field += static_cast<int64_t>(step);
        next = top.def->type(static_cast<std::size_t>(top.field));
      } else {
        if (top.left == 0) {
          pop();
          continue;
        }
        if (top.def->shape == Shape::Map) {
          // Each part is read as what it is; the end of the message comes
          // first for a part of any kind, even one that reads no byte.
          if (in.empty()) return ErrEOF();
          if (top.keyNext) {
            next = top.def->key;
            top.keyNext = false;
          } else {
            next = top.def->elem;
            top.keyNext = true;
            --top.left;
          }
        } else {
          if (in.empty()) return tooShort(top.count);
          next = top.def->elem;
          --top.left;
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
  std::size_t pending_ = 0;  // bytes of the current message still in the read buffer
  // A message larger than the read buffer; made for the first one, so that
  // a connection that never carries one does not pay for it.
  std::unique_ptr<MessageBuffer> message_;
  // A message whose length has been read and whose bytes are still
  // arriving (ErrWouldBlock met), and that length.
  bool lengthRead_ = false;
  bool probed_ = false;  // probeDirect has looked at it
  uint64_t length_ = 0;
  std::unique_ptr<DirectField> direct_;  // its field read straight into storage
  DefinitionTable table_;
  std::unordered_map<int64_t, Match> unskippable_;  // types shown not to be skippable
  using PlanKey = std::tuple<int64_t, const schema::Type*, bool>;
  std::map<PlanKey, Match> records_;
  std::vector<std::unique_ptr<Plan>> lists_;
  // Failures kept that met an undefined type, forgotten at the next definition.
  std::vector<PlanKey> provisionalPlans_;
  std::vector<int64_t> provisionalSkips_;
  bool missedPeer_ = false;     // a peer id was looked up and is not defined yet
  uint64_t received_ = 0;       // bytes of the messages read
  std::size_t matchBytes_ = 0;  // what records_, lists_ and unskippable_ hold
  errors::Error overBudget_;
};

WireDecoder::WireDecoder(BufferedReader& in, WireRegistry& registry)
    : state_(std::make_unique<State>(in, registry)) {}

WireDecoder::~WireDecoder() = default;

errors::Error WireDecoder::decode(const schema::Type* type, void* record) {
  return state_->decode(type, record);
}

}  // namespace cloudfunction::wire
