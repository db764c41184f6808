#include "cloudfunction/wire/value_skipper.h"

#include <deque>
#include <unordered_set>

#include "cloudfunction/wire/record_fields.h"
#include "cloudfunction/wire/wire_definitions.h"

namespace cloudfunction::wire::internal {
namespace {

using Shape = Definition::Shape;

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

inline errors::Error skipBytes(Input& in, uint64_t& n) {
  if (errors::Error err = ReadUint(in, n)) return err;
  if (n >= kMaxMessageBody || n > in.left()) return Fail("slice length too large");
  in.at += n;
  return nullptr;
}
inline errors::Error skipBytes(Input& in) {
  uint64_t n = 0;
  return skipBytes(in, n);
}

}  // namespace

errors::Error ValueSkipper::Discard(int64_t id, Input& in) {
  const Definition* def = book_.Lookup(id);
  if (def == nullptr && !IsBasic(id)) return Fail("unknown type id or corrupted data");
  // As when a record is given: what cannot be skipped fails up front.
  if (errors::Error err = CheckSkippable(id)) return err;
  if (def == nullptr || def->shape != Shape::Record) {
    uint64_t step = 0;
    if (errors::Error err = ReadUint(in, step)) return err;
    if (step != 0) return Fail("decode: corrupted data: non-zero delta for singleton");
  }
  return Skip(id, in);
}

// The frames below the top are packed (SkipStack), and each one's
// definition is found again by its type id when it comes back to the top.
errors::Error ValueSkipper::Skip(int64_t id, Input& in) {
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
      below.put(IntToUint(top.type));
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
    top.type = UintToInt(below.take());
    top.def = book_.Lookup(top.type);  // defined: it was pushed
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
      case kFloatId: return ReadUint(in, u);
      case kComplexId:
        if (errors::Error err = ReadUint(in, u)) return err;
        return ReadUint(in, u);
      case kBytesId:
      case kStringId: return skipBytes(in);
      case kInterfaceId: return skipInterface(in);
      default: break;
    }
    const Definition* def = book_.Lookup(t);
    if (def == nullptr) return Fail("bad data: undefined type " + registry_.Describe(t));
    switch (def->shape) {
      case Shape::None: return Fail("bad data: ignore can't handle type " + registry_.Describe(t));
      case Shape::Record: push(t, def, 0); return nullptr;
      case Shape::List:
      case Shape::Map:
      case Shape::Array:
        if (errors::Error err = ReadUint(in, u)) return err;
        if (def->shape == Shape::Array &&
            (def->len() < 0 || u != static_cast<uint64_t>(def->len())))
          return Fail("length mismatch in ignoreArray");
        push(t, def, u);
        return nullptr;
      case Shape::Opaque:
      case Shape::OpaqueBinary:
      case Shape::OpaqueText: {
        if (errors::Error err = ReadUint(in, u)) return err;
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
      if (errors::Error err = ReadUint(in, step)) return err;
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
        if (in.empty()) return TooShort(top.count);
        next = top.def->elem;
        --top.left;
      }
    }
    if (errors::Error err = begin(next)) return err;
  }
  return nullptr;
}

// An interface value: the name of its concrete type (empty for an absent
// value, which ends there); definitions, each a negated id and a
// TypeDefinition, taken in as from the stream; the concrete type id; the
// value's bytes, counted.
errors::Error ValueSkipper::skipInterface(Input& in) {
  uint64_t nameLength = 0;
  if (errors::Error err = skipBytes(in, nameLength)) return err;
  if (nameLength == 0) return nullptr;
  for (;;) {
    int64_t id = 0;
    if (errors::Error err = ReadInt(in, id)) return err;
    if (id >= 0) break;
    if (errors::Error err = book_.Define(0 - static_cast<uint64_t>(id), in, false)) return err;
  }
  return skipBytes(in);
}

// Walked with a list of its own, since definitions can chain to any depth;
// each type reached is walked once.
errors::Error ValueSkipper::CheckSkippable(int64_t id) {
  if (IsBasic(id)) return nullptr;
  if (const Definition* d = book_.Known(id);
      d != nullptr && (d->marks & Definition::kSkippable) != 0)
    return nullptr;
  if (auto it = unskippable_.find(id); it != unskippable_.end()) {
    book_.NoteMiss(it->second.provisional);
    return it->second.err;
  }
  TypeBook::MissWatch watch(book_);
  // A type reached is marked on its definition; the few without one of
  // their own (undefined, or bare and shared) are kept in a set.
  std::vector<int64_t> pending;
  std::vector<const Definition*> marked;
  std::unordered_set<int64_t> others;
  auto reach = [&](int64_t t) {
    if (IsBasic(t)) return;
    const Definition* d = book_.Known(t);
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
    const Definition* def = book_.Lookup(t);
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
  const bool provisional = watch.End();
  if (!err) return nullptr;
  auto kept = unskippable_.emplace(id, Match{nullptr, err, provisional}).first;
  if (provisional) provisional_.push_back(id);
  book_.Hold(MatchCost(kept->second));
  if (errors::Error over = book_.Charge(0)) return over;
  return err;
}

void ValueSkipper::ForgetProvisional() {
  for (int64_t t : provisional_) {
    if (auto it = unskippable_.find(t); it != unskippable_.end()) {
      book_.Release(MatchCost(it->second));
      unskippable_.erase(it);
    }
  }
  provisional_.clear();
}

}  // namespace cloudfunction::wire::internal
