#include "cloudfunction/wire/wire_definition_table.h"

#include <algorithm>
#include <array>
#include <limits>

namespace cloudfunction::wire {
namespace {

using Shape = Definition::Shape;

// The blocks that serve small requests double from the first size to the
// last: an honest stream's few definitions fit in the first. A request of
// more than a sixteenth of the last size, or more than the next block
// holds, gets a block of its own.
constexpr std::size_t kFirstBlockWords = 128;
constexpr std::size_t kLastBlockWords = std::size_t{8} << 10;
constexpr std::size_t kOwnBlockWords = kLastBlockWords / 16;
constexpr std::size_t kFirstSlots = 64;

std::size_t words(std::size_t bytes) { return (bytes + 7) / 8; }

bool bare(const DefinitionShape& s) {
  return s.name.empty() && s.fields == 0 && s.elem == 0 && s.key == 0 && s.len == 0;
}

// One bare definition of each shape, shared by every stream. Whether a
// bare type can be skipped depends on its shape alone: a record without
// fields and an opaque value can; a list, an array or a map of type 0
// cannot, and neither can a definition of no shape.
const Definition& bareDefinition(Shape shape) {
  static const auto* table = [] {
    auto* t = new std::array<Definition, 8>();
    for (std::size_t i = 0; i < t->size(); ++i) {
      Definition& d = (*t)[i];
      d.shape = static_cast<Shape>(i);
      d.marks = Definition::kShared;
      if (d.shape == Shape::Record || d.shape == Shape::Opaque || d.shape == Shape::OpaqueBinary ||
          d.shape == Shape::OpaqueText)
        d.marks |= Definition::kSkippable;
    }
    return t;
  }();
  return (*table)[static_cast<std::size_t>(shape)];
}

uint64_t mix(uint64_t id) {
  id ^= id >> 33;
  id *= 0xff51afd7ed558ccdULL;
  id ^= id >> 33;
  return id;
}

}  // namespace

void* Arena::Allocate(std::size_t bytes) {
  std::size_t n = words(bytes);
  const std::size_t next = std::clamp(2 * blockWords_, kFirstBlockWords, kLastBlockWords);
  if (n > kOwnBlockWords || (n > left_ && n > next)) {
    blocks_.emplace_back(new uint64_t[n]);
    bytes_ += n * 8;
    return blocks_.back().get();
  }
  if (n > left_) {
    blocks_.emplace_back(new uint64_t[next]);
    bytes_ += next * 8;
    at_ = blocks_.back().get();
    left_ = blockWords_ = next;
  }
  void* out = at_;
  at_ += n;
  left_ -= n;
  return out;
}

const Definition* DefinitionTable::Find(uint64_t id) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = mix(id) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const Entry& e = entries_[slots_[i] - 1];
    if (e.id == id) return e.def;
  }
  return nullptr;
}

std::size_t DefinitionTable::Cost(const DefinitionShape& shape) {
  // The entry, and its share of an index at most three quarters full.
  std::size_t cost = sizeof(Entry) + 2 * sizeof(uint32_t);
  if (!bare(shape))
    cost += 8 * words(sizeof(Definition) + 4 * shape.fields + shape.name.size() + shape.nameBytes);
  return cost;
}

const Definition* DefinitionTable::Add(uint64_t id, const DefinitionShape& shape) {
  if (entries_.size() >= std::numeric_limits<uint32_t>::max() - 1) return nullptr;
  const Definition* added = &bareDefinition(shape.shape);
  if (!bare(shape)) {
    void* block = arena_.Allocate(sizeof(Definition) + 4 * shape.fields + shape.name.size() +
                                  shape.nameBytes);
    auto* def = new (block) Definition();
    def->shape = shape.shape;
    def->elem = shape.elem;
    def->key = shape.key;
    def->count = shape.shape == Shape::Array ? static_cast<uint64_t>(shape.len) : shape.fields;
    def->nameLength = shape.name.size();
    std::copy(shape.name.begin(), shape.name.end(), const_cast<char*>(def->name().data()));
    added = def;
  }
  entries_.push_back({id, added});
  if (4 * entries_.size() > 3 * slots_.size()) {
    grow();
  } else {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = mix(id) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(entries_.size());
  }
  return added;
}

void DefinitionTable::grow() {
  std::vector<uint32_t> slots(slots_.empty() ? kFirstSlots : 2 * slots_.size(), 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    std::size_t i = mix(entries_[e].id) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = static_cast<uint32_t>(e + 1);
  }
  slots_.swap(slots);
}

std::size_t DefinitionTable::Bytes() const {
  return entries_.size() * sizeof(Entry) + slots_.capacity() * sizeof(uint32_t) + arena_.Bytes();
}

}  // namespace cloudfunction::wire
