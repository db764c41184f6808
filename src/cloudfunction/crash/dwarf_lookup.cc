#include "cloudfunction/crash/dwarf_lookup.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cloudfunction/crash/elf_image.h"

namespace cloudfunction::dwarf {
namespace {

// ---- Constants of the format -------------------------------------------------

enum Tag : std::uint32_t {
  kTagClassType = 0x02,
  kTagEntryPoint = 0x03,
  kTagLexicalBlock = 0x0b,
  kTagStructureType = 0x13,
  kTagUnionType = 0x17,
  kTagNamespace = 0x39,
  kTagPartialUnit = 0x3c,
  kTagCompileUnit = 0x11,
  kTagInlinedSubroutine = 0x1d,
  kTagSubprogram = 0x2e,
  kTagSkeletonUnit = 0x4a,
};

enum Attribute : std::uint32_t {
  kAtSibling = 0x01,
  kAtName = 0x03,
  kAtStmtList = 0x10,
  kAtLowPc = 0x11,
  kAtHighPc = 0x12,
  kAtCompDir = 0x1b,
  kAtAbstractOrigin = 0x31,
  kAtDeclarationDefined = 0x47,
  kAtRanges = 0x55,
  kAtCallFile = 0x58,
  kAtCallLine = 0x59,
  kAtLinkageName = 0x6e,
  kAtStrOffsetsBase = 0x72,
  kAtAddrBase = 0x73,
  kAtRnglistsBase = 0x74,
  kAtMipsLinkageName = 0x2007,
};

enum Form : std::uint32_t {
  kFormAddr = 0x01,
  kFormBlock2 = 0x03,
  kFormBlock4 = 0x04,
  kFormData2 = 0x05,
  kFormData4 = 0x06,
  kFormData8 = 0x07,
  kFormString = 0x08,
  kFormBlock = 0x09,
  kFormBlock1 = 0x0a,
  kFormData1 = 0x0b,
  kFormFlag = 0x0c,
  kFormSdata = 0x0d,
  kFormStrp = 0x0e,
  kFormUdata = 0x0f,
  kFormRefAddr = 0x10,
  kFormRef1 = 0x11,
  kFormRef2 = 0x12,
  kFormRef4 = 0x13,
  kFormRef8 = 0x14,
  kFormRefUdata = 0x15,
  kFormIndirect = 0x16,
  kFormSecOffset = 0x17,
  kFormExprloc = 0x18,
  kFormFlagPresent = 0x19,
  kFormStrx = 0x1a,
  kFormAddrx = 0x1b,
  kFormRefSup4 = 0x1c,
  kFormStrpSup = 0x1d,
  kFormData16 = 0x1e,
  kFormLineStrp = 0x1f,
  kFormRefSig8 = 0x20,
  kFormImplicitConst = 0x21,
  kFormLoclistx = 0x22,
  kFormRnglistx = 0x23,
  kFormRefSup8 = 0x24,
  kFormStrx1 = 0x25,
  kFormStrx2 = 0x26,
  kFormStrx3 = 0x27,
  kFormStrx4 = 0x28,
  kFormAddrx1 = 0x29,
  kFormAddrx2 = 0x2a,
  kFormAddrx3 = 0x2b,
  kFormAddrx4 = 0x2c,
  kFormGnuAddrIndex = 0x1f01,
  kFormGnuStrIndex = 0x1f02,
  kFormGnuRefAlt = 0x1f20,
  kFormGnuStrpAlt = 0x1f21,
};

enum UnitType : std::uint8_t {
  kUnitType = 0x02,
  kUnitSkeleton = 0x04,
  kUnitSplitCompile = 0x05,
  kUnitSplitType = 0x06,
};

enum LineContent : std::uint32_t { kLnctPath = 0x1, kLnctDirectoryIndex = 0x2 };

enum RangeListEntry : std::uint8_t {
  kRleEndOfList = 0,
  kRleBaseAddressx = 1,
  kRleStartxEndx = 2,
  kRleStartxLength = 3,
  kRleOffsetPair = 4,
  kRleBaseAddress = 5,
  kRleStartEnd = 6,
  kRleStartLength = 7,
};

// Deeper nesting of entries than this is taken as malformed.
constexpr int kMaxDepth = 512;
// References followed to find a name, at most.
constexpr int kMaxNameHops = 16;

// ---- Reading bytes -------------------------------------------------------------

// A bounds-checked cursor over a section. Reading past the end gives zeros
// and marks the cursor bad; callers test ok() at their checkpoints.
class Cursor {
 public:
  Cursor() = default;
  Cursor(Bytes bytes, std::size_t at) : bytes_(bytes), at_(at) {
    if (at > bytes.size()) bad_ = true;
  }

  bool ok() const { return !bad_; }
  std::size_t at() const { return at_; }
  bool atEnd(std::size_t end) const { return bad_ || at_ >= end; }
  Bytes bytes() const { return bytes_; }

  bool skip(std::uint64_t n) {
    if (bad_ || n > bytes_.size() - at_) return fail();
    at_ += static_cast<std::size_t>(n);
    return true;
  }
  std::uint64_t fixed(unsigned size) {
    if (bad_ || size > bytes_.size() - at_) return fail(), 0;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
    at_ += size;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(fixed(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }
  std::uint64_t u64() { return fixed(8); }
  std::uint64_t offset(bool dwarf64) { return fixed(dwarf64 ? 8 : 4); }
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (bad_ || at_ >= bytes_.size()) return fail(), 0;
      const std::uint8_t b = bytes_[at_++];
      if (shift < 64) v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  std::int64_t sleb() {
    std::uint64_t v = 0;
    unsigned shift = 0;
    std::uint8_t b = 0;
    do {
      if (bad_ || at_ >= bytes_.size()) return fail(), 0;
      b = bytes_[at_++];
      if (shift < 64) v |= std::uint64_t{b & 0x7fu} << shift;
      shift += 7;
    } while ((b & 0x80) != 0);
    if (shift < 64 && (b & 0x40) != 0) v |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(v);
  }
  std::string_view text() {
    if (bad_) return {};
    const auto* start = reinterpret_cast<const char*>(bytes_.data() + at_);
    // Most texts in entries are short: looked through here before memchr.
    const std::size_t left = bytes_.size() - at_;
    for (std::size_t i = 0; i < left && i < 16; ++i)
      if (start[i] == '\0') {
        at_ += i + 1;
        return {start, i};
      }
    const void* end = std::memchr(start, '\0', left);
    if (end == nullptr) return fail(), std::string_view();
    const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - start);
    at_ += length + 1;
    return {start, length};
  }
  // The initial length of a unit or table: its end, and whether it is in
  // the 64-bit format.
  bool initialLength(std::size_t& end, bool& dwarf64) {
    std::uint64_t length = u32();
    dwarf64 = length == 0xffffffffu;
    if (dwarf64) length = u64();
    if (bad_ || length > bytes_.size() - at_) return fail();
    end = at_ + static_cast<std::size_t>(length);
    return true;
  }

 private:
  bool fail() {
    bad_ = true;
    return false;
  }

  Bytes bytes_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

// A NUL-terminated text at `offset` of a string section.
std::string_view textAt(Bytes section, std::uint64_t offset, bool& ok) {
  if (offset >= section.size()) {
    ok = false;
    return {};
  }
  Cursor c(section, static_cast<std::size_t>(offset));
  const std::string_view s = c.text();
  ok = c.ok();
  return s;
}

// ---- Attribute values ----------------------------------------------------------

// What a form's value is, in the classes the lookup tells apart.
enum class Kind : std::uint8_t {
  kNone,      // not used here (blocks, flags, signatures, ...)
  kUnsigned,  // constants
  kSigned,
  kAddress,
  kAddressIndex,   // into .debug_addr
  kText,           // resolved to `text`
  kStrp,           // an offset in .debug_str, read only when needed
  kLineStrp,       // an offset in .debug_line_str
  kStringIndex,    // into .debug_str_offsets
  kUnitRef,        // offset from the unit's start
  kInfoRef,        // offset in .debug_info
  kSectionOffset,  // into another section
  kRangeListIndex,
  kUnreadable,  // names in a file of its own (dwz), not read
};

struct Value {
  Kind kind = Kind::kNone;
  std::uint64_t number = 0;
  std::string_view text;
};

// A value of a string form, read or not.
bool isText(const Value& v) {
  return v.kind == Kind::kText || v.kind == Kind::kStrp || v.kind == Kind::kLineStrp ||
         v.kind == Kind::kStringIndex;
}

struct AttrDecl {
  std::uint32_t name;
  std::uint32_t form;
  std::int64_t implicitConst;
};

struct Abbrev {
  std::uint64_t code;
  std::uint32_t tag;
  bool children;
  std::uint32_t firstAttr;
  std::uint32_t attrCount;
  // The size of its attributes when every form has one size in the unit
  // (so that an entry the walk does not need is passed in one step); 0
  // when not.
  std::uint32_t fixedSize;
  bool hasSibling;  // a DW_AT_sibling attribute: its children can be passed over
  bool hasRange;    // a DW_AT_low_pc, DW_AT_high_pc or DW_AT_ranges attribute
  // Where the sibling's reference lies in the attributes, when every one
  // before it has one size (-1: it has to be read through), and its size.
  std::int32_t siblingAt;
  std::uint8_t siblingSize;
};

struct AbbrevTable {
  const Abbrev* list = nullptr;
  std::size_t count = 0;
  const AttrDecl* attrs = nullptr;

  const Abbrev* find(std::uint64_t code) const {
    // Codes are normally numbered from 1 in order.
    if (code >= 1 && code <= count && list[code - 1].code == code) return &list[code - 1];
    for (std::size_t i = 0; i < count; ++i)
      if (list[i].code == code) return &list[i];
    return nullptr;
  }
};

// ---- Units ---------------------------------------------------------------------

// Units and line tables are all zeros until read (loadUnit, readHeader
// set every field they use), so that the table of kept units below is
// zero-filled data rather than bytes of the executable.
struct Unit {
  std::size_t start = 0;     // of its header in .debug_info
  std::size_t end = 0;       // just past it
  std::size_t firstDie = 0;  // its unit entry
  std::uint16_t version = 0;
  std::uint8_t addressSize = 0;
  bool dwarf64 = false;
  AbbrevTable abbrevs;
  // From the unit entry.
  std::uint32_t tag = 0;
  std::uint64_t base = 0;  // DW_AT_low_pc: the base of its range lists
  bool haveLines = false;
  std::uint64_t lineOffset = 0;
  std::uint64_t strOffsetsBase = 0;
  std::uint64_t addrBase = 0;
  std::uint64_t rnglistsBase = 0;
  std::string_view name;
  std::string_view compDir;
};

// The ranges that low_pc, high_pc and ranges attributes give an entry.
struct PcRange {
  Value low;
  Value high;
  Value ranges;
  bool haveLow = false;
  bool haveHigh = false;
  bool haveRanges = false;
  bool highIsOffset = false;

  void note(std::uint32_t attribute, const Value& v) {
    switch (attribute) {
      case kAtLowPc:
        if (v.kind == Kind::kAddress || v.kind == Kind::kAddressIndex) {
          low = v;
          haveLow = true;
        }
        break;
      case kAtHighPc:
        if (v.kind == Kind::kAddress || v.kind == Kind::kAddressIndex) {
          high = v;
          haveHigh = true;
        } else if (v.kind == Kind::kUnsigned) {
          high = v;
          haveHigh = true;
          highIsOffset = true;
        }
        break;
      case kAtRanges:
        if (v.kind == Kind::kUnsigned || v.kind == Kind::kSectionOffset ||
            v.kind == Kind::kRangeListIndex) {
          ranges = v;
          haveRanges = true;
        }
        break;
      default: break;
    }
  }
  bool any() const { return haveRanges || (haveLow && haveHigh); }
};

struct UnitTable;

class Reader {
 public:
  Reader(const Sections& sections, ScratchMemory& memory) : s_(sections), memory_(memory) {}

  bool failed() const { return failed_; }

  // ---- Values ----

  Value readValue(Cursor& c, const Unit& u, std::uint32_t form, std::int64_t implicitConst) {
    Value v;
    switch (form) {
      case kFormAddr:
        v.kind = Kind::kAddress;
        v.number = c.fixed(u.addressSize);
        break;
      case kFormBlock2: c.skip(c.u16()); break;
      case kFormBlock4: c.skip(c.u32()); break;
      case kFormBlock:
      case kFormExprloc: c.skip(c.uleb()); break;
      case kFormBlock1: c.skip(c.u8()); break;
      case kFormData1: v = unsignedValue(c.u8()); break;
      case kFormData2: v = unsignedValue(c.u16()); break;
      case kFormData4: v = unsignedValue(c.u32()); break;
      case kFormData8: v = unsignedValue(c.u64()); break;
      case kFormData16: c.skip(16); break;
      case kFormString:
        v.kind = Kind::kText;
        v.text = c.text();
        break;
      case kFormFlag: v = unsignedValue(c.u8()); break;
      case kFormFlagPresent: v = unsignedValue(1); break;
      case kFormSdata:
        v.kind = Kind::kSigned;
        v.number = static_cast<std::uint64_t>(c.sleb());
        break;
      case kFormUdata: v = unsignedValue(c.uleb()); break;
      case kFormImplicitConst: v = unsignedValue(static_cast<std::uint64_t>(implicitConst)); break;
      case kFormStrp: v = {Kind::kStrp, c.offset(u.dwarf64), {}}; break;
      case kFormLineStrp: v = {Kind::kLineStrp, c.offset(u.dwarf64), {}}; break;
      case kFormStrpSup:
      case kFormGnuStrpAlt:
        c.offset(u.dwarf64);
        v.kind = Kind::kUnreadable;
        break;
      case kFormStrx:
      case kFormGnuStrIndex: v = {Kind::kStringIndex, c.uleb(), {}}; break;
      case kFormStrx1: v = {Kind::kStringIndex, c.u8(), {}}; break;
      case kFormStrx2: v = {Kind::kStringIndex, c.u16(), {}}; break;
      case kFormStrx3: v = {Kind::kStringIndex, c.fixed(3), {}}; break;
      case kFormStrx4: v = {Kind::kStringIndex, c.u32(), {}}; break;
      case kFormAddrx:
      case kFormGnuAddrIndex: v = {Kind::kAddressIndex, c.uleb(), {}}; break;
      case kFormAddrx1: v = {Kind::kAddressIndex, c.u8(), {}}; break;
      case kFormAddrx2: v = {Kind::kAddressIndex, c.u16(), {}}; break;
      case kFormAddrx3: v = {Kind::kAddressIndex, c.fixed(3), {}}; break;
      case kFormAddrx4: v = {Kind::kAddressIndex, c.u32(), {}}; break;
      case kFormRefAddr:
        v.kind = Kind::kInfoRef;
        v.number = u.version <= 2 ? c.fixed(u.addressSize) : c.offset(u.dwarf64);
        break;
      case kFormRef1: v = {Kind::kUnitRef, c.u8(), {}}; break;
      case kFormRef2: v = {Kind::kUnitRef, c.u16(), {}}; break;
      case kFormRef4: v = {Kind::kUnitRef, c.u32(), {}}; break;
      case kFormRef8: v = {Kind::kUnitRef, c.u64(), {}}; break;
      case kFormRefUdata: v = {Kind::kUnitRef, c.uleb(), {}}; break;
      case kFormRefSig8: c.skip(8); break;
      case kFormRefSup4: c.skip(4); break;
      case kFormRefSup8: c.skip(8); break;
      case kFormGnuRefAlt:
        c.offset(u.dwarf64);
        v.kind = Kind::kUnreadable;
        break;
      case kFormSecOffset: v = {Kind::kSectionOffset, c.offset(u.dwarf64), {}}; break;
      case kFormLoclistx: c.uleb(); break;
      case kFormRnglistx: v = {Kind::kRangeListIndex, c.uleb(), {}}; break;
      case kFormIndirect: {
        const auto indirect = static_cast<std::uint32_t>(c.uleb());
        if (indirect == kFormIndirect || indirect == kFormImplicitConst) return fail(c), v;
        return readValue(c, u, indirect, 0);
      }
      default: fail(c); break;  // a form this reader does not know: the unit cannot be read on
    }
    return v;
  }

  // The text of a value of a string form; empty when it has none.
  std::string_view textOf(const Unit& u, const Value& v) {
    if (v.kind == Kind::kText) return v.text;
    if (v.kind == Kind::kStrp || v.kind == Kind::kLineStrp) {
      bool ok = true;
      const std::string_view text =
          textAt(v.kind == Kind::kStrp ? s_.str : s_.lineStr, v.number, ok);
      return ok ? text : std::string_view();
    }
    if (v.kind != Kind::kStringIndex) return {};
    const unsigned size = u.dwarf64 ? 8 : 4;
    Cursor c(s_.strOffsets, 0);
    if (!c.skip(u.strOffsetsBase) || v.number > (s_.strOffsets.size() / size) ||
        !c.skip(v.number * size))
      return {};
    bool ok = true;
    const std::string_view text = textAt(s_.str, c.offset(u.dwarf64), ok);
    return c.ok() && ok ? text : std::string_view();
  }

  bool addressOf(const Unit& u, const Value& v, std::uint64_t& out) {
    if (v.kind == Kind::kAddress) {
      out = v.number;
      return true;
    }
    if (v.kind != Kind::kAddressIndex) return false;
    Cursor c(s_.addr, 0);
    if (!c.skip(u.addrBase) || v.number > s_.addr.size() / u.addressSize ||
        !c.skip(v.number * u.addressSize))
      return false;
    out = c.fixed(u.addressSize);
    return c.ok();
  }

  // ---- Units ----

  // Reads the unit whose header is at `start`: its header, abbreviations
  // and unit entry. False for a unit that holds no code (a type unit) or
  // that cannot be read.
  bool loadUnit(std::size_t start, Unit& u) {
    u = Unit();
    Cursor c(s_.info, start);
    std::size_t end = 0;
    if (!c.initialLength(end, u.dwarf64)) return false;
    u.start = start;
    u.end = end;
    u.version = c.u16();
    if (u.version < 2 || u.version > 5) return false;
    std::uint64_t abbrevOffset = 0;
    if (u.version >= 5) {
      const std::uint8_t type = c.u8();
      if (type == kUnitType || type == kUnitSplitType) return false;
      u.addressSize = c.u8();
      abbrevOffset = c.offset(u.dwarf64);
      if (type == kUnitSkeleton || type == kUnitSplitCompile) c.skip(8);
    } else {
      abbrevOffset = c.offset(u.dwarf64);
      u.addressSize = c.u8();
    }
    if (!c.ok() || (u.addressSize != 4 && u.addressSize != 8)) return false;
    u.firstDie = c.at();
    if (!readAbbrevs(abbrevOffset, u.abbrevs)) return false;
    sizeAbbrevs(u);

    // The unit entry's own attributes.
    const std::uint64_t code = c.uleb();
    const Abbrev* abbrev = u.abbrevs.find(code);
    if (!c.ok() || abbrev == nullptr) return false;
    u.tag = abbrev->tag;
    const bool unitEntry = u.tag == kTagCompileUnit || u.tag == kTagSkeletonUnit;
    Value nameValue, compDirValue, lowValue;
    bool haveLow = false;
    for (std::uint32_t i = 0; i < abbrev->attrCount; ++i) {
      const AttrDecl& attr = u.abbrevs.attrs[abbrev->firstAttr + i];
      const Value v = readValue(c, u, attr.form, attr.implicitConst);
      if (!unitEntry) continue;
      switch (attr.name) {
        case kAtStmtList:
          if (v.kind == Kind::kUnsigned || v.kind == Kind::kSectionOffset) {
            u.haveLines = true;
            u.lineOffset = v.number;
          }
          break;
        case kAtName: nameValue = v; break;
        case kAtCompDir: compDirValue = v; break;
        case kAtStrOffsetsBase:
          if (v.kind == Kind::kSectionOffset) u.strOffsetsBase = v.number;
          break;
        case kAtAddrBase:
          if (v.kind == Kind::kSectionOffset) u.addrBase = v.number;
          break;
        case kAtRnglistsBase:
          if (v.kind == Kind::kSectionOffset) u.rnglistsBase = v.number;
          break;
        case kAtLowPc:
          if (v.kind == Kind::kAddress || v.kind == Kind::kAddressIndex) {
            lowValue = v;
            haveLow = true;
          }
          break;
        default: break;
      }
    }
    if (!c.ok()) return false;
    // Bases first: the texts and the address may be indexes into tables
    // that they locate.
    u.name = textOf(u, nameValue);
    u.compDir = textOf(u, compDirValue);
    if (haveLow) addressOf(u, lowValue, u.base);
    return true;
  }

  // The start of the unit that holds `address`, by .debug_aranges when the
  // file has it, else by the ranges of the units' entries (`table`, made
  // on first use). False when the file cannot be read.
  bool findUnit(std::uint64_t address, UnitTable& table, std::size_t& unitStart, bool& covered);

  // Calls each(low, high, start) for the ranges of every unit's entry.
  // False when the units cannot be read.
  template <class Each>
  bool forEachUnitRange(Each&& each) {
    for (std::size_t start = 0; start < s_.info.size();) {
      Cursor c(s_.info, start);
      std::size_t end = 0;
      bool dwarf64 = false;
      if (!c.initialLength(end, dwarf64)) return true;
      Unit u;
      if (loadUnit(start, u) && (u.tag == kTagCompileUnit || u.tag == kTagSkeletonUnit)) {
        PcRange range;
        if (unitRange(u, range))
          forEachRange(u, range, u.base,
                       [&](std::uint64_t low, std::uint64_t high) { each(low, high, start); });
      }
      if (failed_) return false;
      start = end;
    }
    return true;
  }

  // ---- Ranges ----

  // Calls f(low, high) for each range of `range`, `base` being the unit's
  // base address. False when the list cannot be read.
  template <class F>
  bool forEachRange(const Unit& u, const PcRange& range, std::uint64_t base, F&& f) {
    if (range.haveRanges)
      return u.version >= 5 ? rangeList5(u, range.ranges, base, f)
                            : rangeList4(u, range.ranges.number, base, f);
    if (!range.haveLow || !range.haveHigh) return true;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    if (!addressOf(u, range.low, low)) return false;
    if (range.highIsOffset) {
      high = low + range.high.number;
    } else if (!addressOf(u, range.high, high)) {
      return false;
    }
    f(low, high);
    return true;
  }

  // ---- Names ----

  // The name of the entry at `offset` (from the unit's start) as a
  // reference to it gives one: its linkage name, else that of the
  // declaration it defines, else its name.
  std::string_view referencedName(const Unit& u, std::uint64_t offset, int hops) {
    if (hops > kMaxNameHops || offset >= u.end - u.start) return {};
    Cursor c(s_.info, u.start + static_cast<std::size_t>(offset));
    const Abbrev* abbrev = u.abbrevs.find(c.uleb());
    if (!c.ok() || abbrev == nullptr) return {};
    std::string_view name;
    for (std::uint32_t i = 0; i < abbrev->attrCount; ++i) {
      const AttrDecl& attr = u.abbrevs.attrs[abbrev->firstAttr + i];
      const Value v = readValue(c, u, attr.form, attr.implicitConst);
      if (!c.ok()) return {};
      switch (attr.name) {
        case kAtName:
          if (name.empty()) name = textOf(u, v);
          break;
        case kAtLinkageName:
        case kAtMipsLinkageName:
          if (const std::string_view linkage = textOf(u, v); !linkage.empty()) return linkage;
          break;
        case kAtDeclarationDefined:
          if (const std::string_view named = nameByReference(u, v, hops + 1); !named.empty())
            name = named;
          break;
        default: break;
      }
    }
    return name;
  }

  std::string_view nameByReference(const Unit& u, const Value& v, int hops) {
    if (v.kind == Kind::kUnitRef || v.kind == Kind::kUnsigned)
      return referencedName(u, v.number, hops);
    if (v.kind != Kind::kInfoRef) return {};
    if (v.number >= u.start && v.number < u.end) return referencedName(u, v.number - u.start, hops);
    // Another unit: walk the headers to the one that holds it.
    for (std::size_t start = 0; start < s_.info.size();) {
      Cursor c(s_.info, start);
      std::size_t end = 0;
      bool dwarf64 = false;
      if (!c.initialLength(end, dwarf64)) return {};
      if (v.number >= start && v.number < end) {
        Unit other;
        if (!loadUnit(start, other)) return {};
        return referencedName(other, v.number - start, hops);
      }
      start = end;
    }
    return {};
  }

  void fail(Cursor& c) {
    failed_ = true;
    c.skip(~std::uint64_t{0});  // and reads nothing more
  }

 private:
  static Value unsignedValue(std::uint64_t n) { return {Kind::kUnsigned, n, {}}; }

  bool readAbbrevs(std::uint64_t offset, AbbrevTable& table) {
    // Counted first, then kept in arrays of the right size.
    std::size_t abbrevs = 0;
    std::size_t attrs = 0;
    {
      Cursor c(s_.abbrev, 0);
      if (!c.skip(offset)) return false;
      while (c.uleb() != 0) {
        c.uleb();
        c.u8();
        for (;;) {
          const std::uint64_t name = c.uleb();
          const std::uint64_t form = c.uleb();
          if (form == kFormImplicitConst) c.sleb();
          if (!c.ok()) return false;
          if (name == 0 && form == 0) break;
          ++attrs;
        }
        ++abbrevs;
      }
      if (!c.ok()) return false;
    }
    auto* list = memory_.AllocateArray<Abbrev>(abbrevs + 1);
    auto* attrDecls = memory_.AllocateArray<AttrDecl>(attrs + 1);
    if (list == nullptr || attrDecls == nullptr) return failed_ = true, false;
    Cursor c(s_.abbrev, static_cast<std::size_t>(offset));
    std::uint32_t attrAt = 0;
    for (std::size_t i = 0; i < abbrevs; ++i) {
      Abbrev& a = list[i];
      a.code = c.uleb();
      a.tag = static_cast<std::uint32_t>(c.uleb());
      a.children = c.u8() != 0;
      a.firstAttr = attrAt;
      a.attrCount = 0;
      a.hasSibling = false;
      a.hasRange = false;
      for (;;) {
        const auto name = static_cast<std::uint32_t>(c.uleb());
        const auto form = static_cast<std::uint32_t>(c.uleb());
        const std::int64_t implicitConst = form == kFormImplicitConst ? c.sleb() : 0;
        if (name == 0 && form == 0) break;
        attrDecls[attrAt++] = {name, form, implicitConst};
        ++a.attrCount;
        if (name == kAtSibling) a.hasSibling = true;
        if (name == kAtLowPc || name == kAtHighPc || name == kAtRanges) a.hasRange = true;
      }
    }
    table = {list, abbrevs, attrDecls};
    return c.ok();
  }

 public:
  // Sets each abbreviation's fixedSize for the unit's sizes.
  static void sizeAbbrevs(Unit& u) {
    auto* list = const_cast<Abbrev*>(u.abbrevs.list);
    for (std::size_t i = 0; i < u.abbrevs.count; ++i) {
      std::uint32_t size = 0;
      bool fixed = true;
      for (std::uint32_t k = 0; k < list[i].attrCount && fixed; ++k) {
        const int n = formSize(u.abbrevs.attrs[list[i].firstAttr + k].form, u);
        if (n < 0) fixed = false;
        size += static_cast<std::uint32_t>(n);
      }
      list[i].fixedSize = fixed && size > 0 ? size : 0;
      list[i].siblingAt = -1;
      std::int32_t at = 0;
      for (std::uint32_t k = 0; k < list[i].attrCount; ++k) {
        const AttrDecl& attr = u.abbrevs.attrs[list[i].firstAttr + k];
        const int n = formSize(attr.form, u);
        if (attr.name == kAtSibling) {
          const bool unitReference = attr.form == kFormRef1 || attr.form == kFormRef2 ||
                                     attr.form == kFormRef4 || attr.form == kFormRef8;
          if (unitReference) {
            list[i].siblingAt = at;
            list[i].siblingSize = static_cast<std::uint8_t>(n);
          }
          break;
        }
        if (n < 0) break;
        at += n;
      }
    }
  }

 private:
  // The size of a form's value when it has one size in the unit; -1 when
  // it varies.
  static int formSize(std::uint32_t form, const Unit& u) {
    const int offset = u.dwarf64 ? 8 : 4;
    switch (form) {
      case kFormAddr: return u.addressSize;
      case kFormData1:
      case kFormRef1:
      case kFormFlag:
      case kFormStrx1:
      case kFormAddrx1: return 1;
      case kFormData2:
      case kFormRef2:
      case kFormStrx2:
      case kFormAddrx2: return 2;
      case kFormStrx3:
      case kFormAddrx3: return 3;
      case kFormData4:
      case kFormRef4:
      case kFormRefSup4:
      case kFormStrx4:
      case kFormAddrx4: return 4;
      case kFormData8:
      case kFormRef8:
      case kFormRefSig8:
      case kFormRefSup8: return 8;
      case kFormData16: return 16;
      case kFormFlagPresent:
      case kFormImplicitConst: return 0;
      case kFormStrp:
      case kFormLineStrp:
      case kFormStrpSup:
      case kFormSecOffset:
      case kFormGnuRefAlt:
      case kFormGnuStrpAlt: return offset;
      case kFormRefAddr: return u.version <= 2 ? u.addressSize : offset;
      default: return -1;
    }
  }

  bool arangesLookup(std::uint64_t address, std::size_t& unitStart) {
    // A large program's index is large: read a window at a time, each
    // given back before the next. One of a window or less stays resident
    // for the next lookup (each report makes a dozen), as giving pages back
    // costs more than reading them again.
    constexpr std::size_t kWindow = 64 * 1024;
    const bool release = s_.aranges.size() > kWindow;
    std::size_t released = 0;
    bool found = false;
    std::size_t start = 0;
    while (!found && start < s_.aranges.size()) {
      if (release && start - released >= kWindow) {
        ReleasePages(s_.aranges.subspan(released, start - released));
        released = start;
      }
      Cursor c(s_.aranges, start);
      std::size_t end = 0;
      bool dwarf64 = false;
      if (!c.initialLength(end, dwarf64)) break;
      c.u16();  // version
      const std::uint64_t info = c.offset(dwarf64);
      const unsigned addressSize = c.u8();
      const unsigned segmentSize = c.u8();
      if (!c.ok() || (addressSize != 4 && addressSize != 8)) break;
      // The tuples start at a multiple of their size from the set's start.
      const std::size_t tuple = 2 * addressSize + segmentSize;
      const std::size_t header = c.at() - start;
      c.skip((tuple - header % tuple) % tuple);
      while (!found && !c.atEnd(end) && end - c.at() >= tuple) {
        c.skip(segmentSize);
        const std::uint64_t low = c.fixed(addressSize);
        const std::uint64_t length = c.fixed(addressSize);
        if (c.ok() && address >= low && address - low < length && info < s_.info.size()) {
          unitStart = static_cast<std::size_t>(info);
          found = true;
        }
      }
      start = end;
    }
    if (release)
      ReleasePages(s_.aranges.subspan(released, std::min(start, s_.aranges.size()) - released));
    return found;
  }

  bool unitRange(const Unit& u, PcRange& range) {
    Cursor c(s_.info, u.firstDie);
    const Abbrev* abbrev = u.abbrevs.find(c.uleb());
    if (abbrev == nullptr) return false;
    for (std::uint32_t i = 0; i < abbrev->attrCount; ++i) {
      const AttrDecl& attr = u.abbrevs.attrs[abbrev->firstAttr + i];
      range.note(attr.name, readValue(c, u, attr.form, attr.implicitConst));
    }
    return c.ok() && range.any();
  }

  template <class F>
  bool rangeList4(const Unit& u, std::uint64_t offset, std::uint64_t base, F& f) {
    Cursor c(s_.ranges, 0);
    if (!c.skip(offset)) return false;
    const std::uint64_t all = u.addressSize == 8 ? ~std::uint64_t{0} : 0xffffffffu;
    for (;;) {
      const std::uint64_t low = c.fixed(u.addressSize);
      const std::uint64_t high = c.fixed(u.addressSize);
      if (!c.ok()) return false;
      if (low == 0 && high == 0) return true;
      if (low == all) {
        base = high;
      } else {
        f(low + base, high + base);
      }
    }
  }

  template <class F>
  bool rangeList5(const Unit& u, const Value& where, std::uint64_t base, F& f) {
    std::uint64_t offset = where.number;
    if (where.kind == Kind::kRangeListIndex) {
      Cursor table(s_.rnglists, 0);
      const unsigned size = u.dwarf64 ? 8 : 4;
      if (!table.skip(u.rnglistsBase) || offset > s_.rnglists.size() / size ||
          !table.skip(offset * size))
        return false;
      offset = table.offset(u.dwarf64) + u.rnglistsBase;
      if (!table.ok()) return false;
    }
    Cursor c(s_.rnglists, 0);
    if (!c.skip(offset)) return false;
    for (;;) {
      const std::uint8_t kind = c.u8();
      if (!c.ok()) return false;
      std::uint64_t low = 0;
      std::uint64_t high = 0;
      switch (kind) {
        case kRleEndOfList: return true;
        case kRleBaseAddressx:
          if (!addressOf(u, {Kind::kAddressIndex, c.uleb(), {}}, base)) return false;
          continue;
        case kRleStartxEndx:
          if (!addressOf(u, {Kind::kAddressIndex, c.uleb(), {}}, low) ||
              !addressOf(u, {Kind::kAddressIndex, c.uleb(), {}}, high))
            return false;
          break;
        case kRleStartxLength:
          if (!addressOf(u, {Kind::kAddressIndex, c.uleb(), {}}, low)) return false;
          high = low + c.uleb();
          break;
        case kRleOffsetPair:
          low = base + c.uleb();
          high = base + c.uleb();
          break;
        case kRleBaseAddress: base = c.fixed(u.addressSize); continue;
        case kRleStartEnd:
          low = c.fixed(u.addressSize);
          high = c.fixed(u.addressSize);
          break;
        case kRleStartLength:
          low = c.fixed(u.addressSize);
          high = low + c.uleb();
          break;
        default: return false;
      }
      if (!c.ok()) return false;
      f(low, high);
    }
  }

  const Sections& s_;
  ScratchMemory& memory_;
  bool failed_ = false;
};

// ---- Line programs ---------------------------------------------------------------

struct FileEntry {
  std::string_view path;
  std::uint64_t dir = 0;
  bool hasDir = false;
};

// The registers of a line program at a row, and where it goes on.
struct LineState {
  std::uint64_t pc = 0;
  std::uint64_t opIndex = 0;
  std::uint64_t file = 1;
  int line = 1;
  std::size_t offset = 0;
};

struct LineTable {
  bool read = false;
  std::uint16_t version = 0;
  std::uint8_t addressSize = 0;
  std::uint8_t minInstruction = 0;
  std::uint8_t maxOps = 0;
  std::int8_t lineBase = 0;
  std::uint8_t lineRange = 0;
  std::uint8_t opcodeBase = 0;
  const std::uint8_t* opcodeLengths = nullptr;
  // For each special opcode, the operation advance and the line advance.
  std::uint8_t operationAdvance[256] = {};
  std::int16_t lineAdvance[256] = {};
  std::size_t program = 0;
  std::size_t end = 0;
  const std::string_view* dirs = nullptr;
  std::size_t dirCount = 0;
  const FileEntry* files = nullptr;
  std::size_t fileCount = 0;
};

class LineReader {
 public:
  LineReader(const Sections& sections, Reader& reader, ScratchMemory& memory)
      : s_(sections), reader_(reader), memory_(memory) {}

  bool readHeader(const Unit& u, LineTable& t) {
    Cursor c(s_.line, 0);
    if (!c.skip(u.lineOffset)) return false;
    std::size_t end = 0;
    bool dwarf64 = false;
    if (!c.initialLength(end, dwarf64)) return false;
    t.end = end;
    t.version = c.u16();
    if (t.version < 2 || t.version > 5) return false;
    t.addressSize = u.addressSize;
    if (t.version >= 5) {
      t.addressSize = c.u8();
      c.u8();  // segment selector size
    }
    const std::uint64_t headerLength = c.offset(dwarf64);
    if (!c.ok() || headerLength > end - c.at()) return false;
    t.program = c.at() + static_cast<std::size_t>(headerLength);
    t.minInstruction = c.u8();
    t.maxOps = t.version >= 4 ? c.u8() : 1;
    if (t.maxOps == 0) t.maxOps = 1;
    c.u8();  // default_is_stmt
    t.lineBase = static_cast<std::int8_t>(c.u8());
    t.lineRange = c.u8();
    t.opcodeBase = c.u8();
    if (!c.ok() || t.lineRange == 0 || t.opcodeBase == 0) return false;
    t.opcodeLengths = s_.line.data() + c.at();
    if (!c.skip(t.opcodeBase - 1u)) return false;
    for (unsigned op = t.opcodeBase; op < 256; ++op) {
      t.operationAdvance[op] = static_cast<std::uint8_t>((op - t.opcodeBase) / t.lineRange);
      t.lineAdvance[op] = static_cast<std::int16_t>(t.lineBase + (op - t.opcodeBase) % t.lineRange);
    }
    const bool paths = t.version >= 5 ? readPaths5(c, u, dwarf64, t) : readPaths4(c, u, t);
    if (!paths || !c.ok()) return false;
    t.read = true;
    return true;
  }

  // The file of entry `index` as the walker names it: the path after its
  // directory and "/", unless it has none.
  std::string_view fileName(const LineTable& t, std::uint64_t index) {
    if (index >= t.fileCount) return {};
    const FileEntry& f = t.files[index];
    if (!f.hasDir) return f.path;
    return joined(t.dirs[f.dir], f.path);
  }

  std::string_view joined(std::string_view dir, std::string_view path) {
    char* out = static_cast<char*>(memory_.Allocate(dir.size() + path.size() + 2, 1));
    if (out == nullptr) return path;
    std::memcpy(out, dir.data(), dir.size());
    out[dir.size()] = '/';
    std::memcpy(out + dir.size() + 1, path.data(), path.size());
    out[dir.size() + 1 + path.size()] = '\0';
    return {out, dir.size() + 1 + path.size()};
  }

  // Runs the program from `state`: row(state) for each row, and
  // endSequence(offset after it) at the end of each sequence; with
  // `oneSequence`, stops after the first. False on bad data.
  // row() returning false stops the run there, endSequence() returning
  // false after that sequence.
  template <class Row, class EndSequence>
  bool run(const LineTable& t, const LineState& state, bool oneSequence, Row&& row,
           EndSequence&& endSequence) {
    // Most of a program is special opcodes, one byte a row: those are read
    // straight from the bytes, the table's fields held in locals (the
    // callbacks write memory, after which they would be read again).
    const std::uint8_t* const bytes = s_.line.data();
    const std::size_t end = t.end;  // within the section (readHeader)
    const std::uint8_t opcodeBase = t.opcodeBase;
    const std::uint64_t minInstruction = t.minInstruction;
    const std::uint64_t maxOps = t.maxOps;
    const std::uint8_t* const operationAdvance = t.operationAdvance;
    const std::int16_t* const lineAdvance = t.lineAdvance;
    std::size_t at = state.offset;
    std::uint64_t pc = state.pc;
    std::uint64_t opIndex = state.opIndex;
    std::uint64_t fileIndex = state.file;
    int lineNumber = state.line;
    auto advance = [&](std::uint64_t operations) {
      if (maxOps == 1) {
        pc += minInstruction * operations;
        return;
      }
      pc += minInstruction * (opIndex + operations) / maxOps;
      opIndex = (opIndex + operations) % maxOps;
    };
    while (at < end) {
      const std::uint8_t op = bytes[at++];
      if (op >= opcodeBase) {
        advance(operationAdvance[op]);
        lineNumber += lineAdvance[op];
        if (!row(LineState{pc, opIndex, fileIndex, lineNumber, at})) return true;
        continue;
      }
      Cursor c(s_.line, at);
      switch (op) {
        case 0: {  // extended
          const std::uint64_t length = c.uleb();
          const std::size_t operands = c.at();
          if (length == 0 || !c.ok()) break;
          const std::uint8_t sub = c.u8();
          if (sub == 2) {  // set_address
            pc = c.fixed(t.addressSize);
            opIndex = 0;
          } else if (sub == 3) {  // define_file: not kept
            fileIndex = ~std::uint64_t{0};
          }
          c = Cursor(s_.line, operands);
          if (!c.skip(length)) return false;
          if (sub == 1) {  // end_sequence
            pc = 0;
            opIndex = 0;
            fileIndex = 1;
            lineNumber = 1;
            if (!endSequence(c.at()) || oneSequence) return true;
          }
          break;
        }
        case 1:  // copy
          if (!row(LineState{pc, opIndex, fileIndex, lineNumber, at})) return true;
          break;
        case 2: advance(c.uleb()); break;  // advance_pc
        case 3: lineNumber += static_cast<int>(c.sleb()); break;
        case 4: fileIndex = c.uleb(); break;  // set_file
        case 5: c.uleb(); break;              // set_column
        case 6:
        case 7:
        case 10:
        case 11: break;
        case 8: advance((255u - opcodeBase) / t.lineRange); break;  // const_add_pc
        case 9:
          pc += c.u16();
          opIndex = 0;
          break;
        case 12: c.uleb(); break;  // set_isa
        default:
          for (unsigned i = t.opcodeLengths[op - 1]; i > 0; --i) c.uleb();
          break;
      }
      if (!c.ok()) return false;
      at = c.at();
    }
    return true;
  }

 private:
  bool readPaths4(Cursor& c, const Unit& u, LineTable& t) {
    // Directory 0 is the unit's folder and file 0 the unit's own name, so
    // that indexes read as in later versions.
    std::size_t dirs = 1;
    std::size_t files = 1;
    {
      Cursor count = c;
      while (!count.text().empty()) ++dirs;
      while (!count.text().empty()) {
        count.uleb();
        count.uleb();
        count.uleb();
        ++files;
      }
      if (!count.ok()) return false;
    }
    auto* dirList = memory_.AllocateArray<std::string_view>(dirs);
    auto* fileList = memory_.AllocateArray<FileEntry>(files);
    if (dirList == nullptr || fileList == nullptr) return false;
    dirList[0] = u.compDir;
    for (std::size_t i = 1; i < dirs; ++i) dirList[i] = c.text();
    c.text();
    fileList[0] = {u.name, 0, false};
    for (std::size_t i = 1; i < files; ++i) {
      const std::string_view path = c.text();
      const std::uint64_t dir = c.uleb();
      c.uleb();
      c.uleb();
      const bool absolute = path.starts_with('/');
      if (!absolute && dir >= dirs) return false;
      fileList[i] = {path, dir, !absolute && !dirList[dir].empty()};
    }
    c.text();
    t.dirs = dirList;
    t.dirCount = dirs;
    t.files = fileList;
    t.fileCount = files;
    return true;
  }

  // One entry of a version 5 directory or file table.
  bool readEntry(Cursor& c, const Unit& u, const std::uint64_t* formats, std::size_t formatCount,
                 bool dwarf64, FileEntry& out) {
    Unit shape = u;
    shape.dwarf64 = dwarf64;
    for (std::size_t i = 0; i < formatCount; ++i) {
      const auto content = static_cast<std::uint32_t>(formats[2 * i]);
      const auto form = static_cast<std::uint32_t>(formats[2 * i + 1]);
      const Value v = reader_.readValue(c, shape, form, 0);
      if (content == kLnctPath) {
        out.path = reader_.textOf(shape, v);
      } else if (content == kLnctDirectoryIndex && v.kind == Kind::kUnsigned) {
        out.dir = v.number;
        out.hasDir = true;
      }
    }
    return c.ok();
  }

  bool readPaths5(Cursor& c, const Unit& u, bool dwarf64, LineTable& t) {
    for (int table = 0; table < 2; ++table) {
      const std::uint8_t formatCount = c.u8();
      std::uint64_t formats[2 * 255];
      for (unsigned i = 0; i < formatCount; ++i) {
        formats[2 * i] = c.uleb();
        formats[2 * i + 1] = c.uleb();
      }
      const std::uint64_t count = c.uleb();
      if (!c.ok() || count > s_.line.size()) return false;
      auto* entries = memory_.AllocateArray<FileEntry>(static_cast<std::size_t>(count) + 1);
      if (entries == nullptr) return false;
      for (std::uint64_t i = 0; i < count; ++i)
        if (!readEntry(c, u, formats, formatCount, dwarf64, entries[i]) ||
            entries[i].path.data() == nullptr)
          return false;
      if (table == 0) {
        auto* dirs = memory_.AllocateArray<std::string_view>(static_cast<std::size_t>(count) + 1);
        if (dirs == nullptr) return false;
        for (std::uint64_t i = 0; i < count; ++i) dirs[i] = entries[i].path;
        t.dirs = dirs;
        t.dirCount = static_cast<std::size_t>(count);
      } else {
        for (std::uint64_t i = 0; i < count; ++i)
          if (entries[i].hasDir && entries[i].dir >= t.dirCount) return false;
        t.files = entries;
        t.fileCount = static_cast<std::size_t>(count);
      }
    }
    return true;
  }

  const Sections& s_;
  Reader& reader_;
  ScratchMemory& memory_;
};

// ---- Functions -------------------------------------------------------------------

// A function entry (subprogram, entry point or inlined call) as the walk
// meets it.
struct FunctionEntry {
  std::size_t offset = 0;  // of the entry in .debug_info
  std::uint32_t tag = 0;
  PcRange range;
  Value linkageName;
  Value name;
  Value reference;  // abstract origin, or the declaration it defines
  bool haveLinkage = false;
  bool haveReference = false;
  bool haveCallFile = false;
  std::size_t sibling = 0;  // where the entry after it starts, when it says
  std::uint64_t callFile = 0;
  std::uint64_t callLine = 0;
};

// The choice among the functions of one level (the unit's, or the calls
// inlined into one function), as the walker has always made it: of the
// ranges that start at the greatest address not above the one looked up,
// the one that holds it and ends first; between equal ranges, the
// function whose name sorts last.
struct Choice {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::string_view name;
  FunctionEntry entry;
  bool started = false;
  bool chosen = false;
};

// Where a walk of a unit's entries stands: the next entry, and for each
// open level whether a function with ranges opened it (then its inlined
// calls are its own), how many such levels are open, and how many
// functions of any kind.
struct WalkState {
  std::size_t at = 0;
  int depth = 0;
  int owners = 0;
  int functions = 0;
  bool first = true;
  bool done = false;  // at the end (or bad data): nothing more to read
  bool functionLevel[kMaxDepth];
  bool anyFunctionLevel[kMaxDepth];
};

enum class WalkEnd { kEnd, kStopped, kBad };

bool isFunction(std::uint32_t tag) {
  return tag == kTagSubprogram || tag == kTagEntryPoint || tag == kTagInlinedSubroutine;
}

class FunctionWalk {
 public:
  FunctionWalk(const Sections& sections, Reader& reader, const Unit& unit, std::uint64_t address)
      : s_(sections), reader_(reader), u_(unit), address_(address) {}

  // Reads the entry at `c` into `entry` (its tag and the attributes that
  // matter), leaving `c` after it; `children` tells whether children
  // follow. False at the end of a list of children (code 0) or on bad data.
  // Reads the entry at `c` into `entry` (its tag and the attributes that
  // matter), leaving `c` after it; `children` tells whether children
  // follow. `passOver(tag)` tells an entry whose children the walk does not
  // need: `skipTo` is then where its sibling starts (0 when it does not
  // say). False on bad data.
  template <class PassOver>
  bool readEntry(Cursor& c, FunctionEntry& entry, bool& children, bool& endOfChildren,
                 PassOver&& passOver, std::size_t& skipTo) {
    skipTo = 0;
    const std::size_t offset = c.at();
    const std::uint64_t code = c.uleb();
    endOfChildren = code == 0;
    if (endOfChildren) return c.ok();
    const Abbrev* abbrev = u_.abbrevs.find(code);
    if (abbrev == nullptr) return false;
    children = abbrev->children;
    if (!isFunction(abbrev->tag)) {
      entry.tag = abbrev->tag;  // the rest is read for functions only
      const bool wantSibling = children && abbrev->hasSibling && passOver(abbrev->tag);
      if (!wantSibling && abbrev->fixedSize != 0) return c.skip(abbrev->fixedSize);
      if (wantSibling && abbrev->siblingAt >= 0) {
        // Straight to the sibling: the rest of this entry is not needed.
        Cursor at(s_.info, c.at() + static_cast<std::size_t>(abbrev->siblingAt));
        const std::uint64_t sibling = at.fixed(abbrev->siblingSize);
        if (at.ok() && sibling < u_.end - u_.start && u_.start + sibling > c.at()) {
          skipTo = u_.start + static_cast<std::size_t>(sibling);
          return true;
        }
      }
      for (std::uint32_t i = 0; i < abbrev->attrCount; ++i) {
        const AttrDecl& attr = u_.abbrevs.attrs[abbrev->firstAttr + i];
        const Value v = reader_.readValue(c, u_, attr.form, attr.implicitConst);
        if (wantSibling && attr.name == kAtSibling && v.kind == Kind::kUnitRef &&
            v.number < u_.end - u_.start && u_.start + v.number > c.at())
          skipTo = u_.start + static_cast<std::size_t>(v.number);
      }
      return c.ok() && !reader_.failed();
    }
    // Only the flags are reset: a value is read only when its flag says so.
    entry.offset = offset;
    entry.tag = abbrev->tag;
    entry.range.haveLow = entry.range.haveHigh = entry.range.haveRanges = false;
    entry.range.highIsOffset = false;
    entry.haveLinkage = entry.haveReference = entry.haveCallFile = false;
    entry.name.kind = Kind::kNone;
    entry.sibling = 0;
    entry.callLine = 0;
    if (!abbrev->hasRange && abbrev->siblingAt >= 0 && abbrev->fixedSize != 0) {
      // No code of its own (a declaration, an abstract instance), which
      // most functions of a unit are: all the walk needs of it is where
      // its children end.
      if (children) {
        Cursor at(s_.info, c.at() + static_cast<std::size_t>(abbrev->siblingAt));
        const std::uint64_t sibling = at.fixed(abbrev->siblingSize);
        if (at.ok() && sibling < u_.end - u_.start)
          entry.sibling = u_.start + static_cast<std::size_t>(sibling);
      }
      return c.skip(abbrev->fixedSize);
    }
    if (!abbrev->hasRange && !abbrev->hasSibling && abbrev->fixedSize != 0)
      return c.skip(abbrev->fixedSize);
    for (std::uint32_t i = 0; i < abbrev->attrCount; ++i) {
      const AttrDecl& attr = u_.abbrevs.attrs[abbrev->firstAttr + i];
      const Value v = reader_.readValue(c, u_, attr.form, attr.implicitConst);
      switch (attr.name) {
        case kAtLinkageName:
        case kAtMipsLinkageName:
          if (isText(v)) {
            entry.linkageName = v;
            entry.haveLinkage = true;
          }
          break;
        case kAtName: entry.name = v; break;
        case kAtAbstractOrigin:
        case kAtDeclarationDefined:
          entry.reference = v;
          entry.haveReference = true;
          break;
        case kAtCallFile:
          if (v.kind == Kind::kUnsigned) {
            entry.callFile = v.number;
            entry.haveCallFile = true;
          }
          break;
        case kAtCallLine:
          if (v.kind == Kind::kUnsigned) entry.callLine = v.number;
          break;
        case kAtSibling:
          if (v.kind == Kind::kUnitRef && v.number < u_.end - u_.start)
            entry.sibling = u_.start + static_cast<std::size_t>(v.number);
          break;
        default: entry.range.note(attr.name, v); break;
      }
    }
    return c.ok() && !reader_.failed();
  }

  // The name the walker gives a function entry: empty when it has none.
  std::string_view nameOf(const FunctionEntry& e) {
    if (e.haveLinkage) {
      const std::string_view linkage = reader_.textOf(u_, e.linkageName);
      if (!linkage.empty()) return linkage;
    }
    if (e.haveReference) {
      const std::string_view named = reader_.nameByReference(u_, e.reference, 0);
      if (!named.empty()) return named;
    }
    return reader_.textOf(u_, e.name);
  }

  // Whether an entry has something to name it by (which may still turn
  // out empty): read without touching the names themselves.
  static bool mayHaveName(const FunctionEntry& e) {
    return e.haveLinkage || e.haveReference || isText(e.name);
  }

  // The name of the function entry at `offset`.
  std::string_view nameAt(std::size_t offset) {
    Cursor c(s_.info, offset);
    FunctionEntry e;
    bool children = false;
    bool end = false;
    std::size_t skipTo = 0;
    if (!readEntry(
            c, e, children, end, [](std::uint32_t) { return false; }, skipTo) ||
        end)
      return {};
    return nameOf(e);
  }

  // Calls visit(entry) for each function of the unit's level, with its
  // ranges: every subprogram and entry point wherever it is, and inlined
  // calls outside any function; or, not `deep`, only those outside
  // functions (a function's local classes hold the others), without
  // reading what is inside functions. False when the unit cannot be read.
  template <class Visit>
  bool forEachInUnit(bool deep, Visit&& visit) {
    WalkState st;
    st.at = u_.firstDie;
    deep_ = deep;
    return walk(st, true, std::forward<Visit>(visit)) == WalkEnd::kEnd;
  }

  // The same from `st` on, stopping after an entry for which visit()
  // returns false (kStopped), so that a later call goes on from there.
  template <class Visit>
  WalkEnd resumeInUnit(WalkState& st, bool deep, Visit&& visit) {
    if (st.at == 0) st.at = u_.firstDie;
    deep_ = deep;
    return walk(st, true, std::forward<Visit>(visit));
  }

  // The calls inlined directly into the function whose entry is at
  // `offset`: those nested in it, not in another function inside it.
  bool chooseInlinedInto(std::size_t offset, Choice& choice) {
    WalkState st;
    st.at = offset;
    return walk(st, false, [&](const FunctionEntry& e) { return offer(e, choice); }) ==
           WalkEnd::kEnd;
  }

  // Calls each(low, high) for the ranges of `e`, those that follow each
  // other merged, as the walker always has. False when they cannot be read.
  template <class Each>
  bool mergedRanges(const FunctionEntry& e, Each&& each) {
    bool havePending = false;
    std::uint64_t pendingLow = 0;
    std::uint64_t pendingHigh = 0;
    const bool ok =
        reader_.forEachRange(u_, e.range, u_.base, [&](std::uint64_t low, std::uint64_t high) {
          if (havePending && (low == pendingHigh || low == pendingHigh + 1)) {
            if (high > pendingHigh) pendingHigh = high;
            return;
          }
          if (havePending) each(pendingLow, pendingHigh);
          havePending = true;
          pendingLow = low;
          pendingHigh = high;
        });
    if (havePending) each(pendingLow, pendingHigh);
    return ok;
  }

 private:
  // Offers `e`'s ranges to `choice`. False when they cannot be read.
  bool offer(const FunctionEntry& e, Choice& choice) {
    if (!mayHaveName(e)) return true;
    bool nameKnown = false;
    std::string_view name;
    auto nameOfEntry = [&] {
      if (!nameKnown) {
        name = nameOf(e);
        nameKnown = true;
      }
      return name;
    };
    return mergedRanges(e, [&](std::uint64_t low, std::uint64_t high) {
      if (low > address_ || (choice.started && low < choice.low)) return;
      if (!choice.started || low > choice.low) {
        choice.started = true;
        choice.low = low;
        choice.chosen = false;
      }
      if (address_ >= high) return;
      // Names only decide between equal ranges.
      if (choice.chosen && high == choice.high) {
        if (choice.name.empty()) choice.name = nameOf(choice.entry);
        if (!(nameOfEntry() > choice.name)) return;
      } else if (choice.chosen && high > choice.high) {
        return;
      }
      choice.chosen = true;
      choice.high = high;
      choice.name = nameKnown ? name : std::string_view();
      choice.entry = e;
    });
  }

  // Walks from `st` (an entry and everything below it, or the rest of the
  // unit) through what may hold a function of the level: at the unit's
  // level, every entry but types outside functions and the like (only a
  // function's local classes hold functions); inside a function, its
  // blocks, not the functions in it. Stops after an entry for which visit()
  // returns false, with `st` where to go on.
  template <class Visit>
  WalkEnd walk(WalkState& st, bool unitLevel, Visit&& visit) {
    Cursor c(s_.info, st.at);
    FunctionEntry e;
    auto passOver = [&](std::uint32_t tag) {
      if (unitLevel) {
        if (tag == kTagCompileUnit || tag == kTagSkeletonUnit || tag == kTagPartialUnit ||
            tag == kTagNamespace || tag == kTagLexicalBlock)
          return false;
        const bool localClass =
            tag == kTagStructureType || tag == kTagClassType || tag == kTagUnionType;
        return !(localClass && st.functions > 0);
      }
      return tag != kTagLexicalBlock;
    };
    auto finish = [&](WalkEnd end) {
      st.at = c.at();
      if (end != WalkEnd::kStopped) st.done = true;
      return end;
    };
    while (!c.atEnd(u_.end)) {
      bool children = false;
      bool endOfChildren = false;
      std::size_t skipTo = 0;
      if (!readEntry(c, e, children, endOfChildren, passOver, skipTo)) return finish(WalkEnd::kBad);
      if (endOfChildren) {
        if (st.depth == 0) return finish(WalkEnd::kEnd);  // padding after the unit's entries
        --st.depth;
        if (st.functionLevel[st.depth]) --st.owners;
        if (st.anyFunctionLevel[st.depth]) --st.functions;
        if (st.depth == 0 && !unitLevel) return finish(WalkEnd::kEnd);
        continue;
      }
      if (skipTo != 0) {
        c = Cursor(s_.info, skipTo);
        continue;
      }
      const bool function = isFunction(e.tag) && e.range.any();
      bool stop = false;
      if (function) {
        bool candidate = false;
        if (unitLevel) {
          candidate = e.tag != kTagInlinedSubroutine || st.owners == 0;
        } else if (!st.first && e.tag == kTagInlinedSubroutine) {
          // Directly inside the function walked: no function between.
          candidate = st.owners == 1;
        }
        stop = candidate && !visit(e);
      }
      if (st.first && !unitLevel && !children) return finish(WalkEnd::kEnd);
      const bool walked = st.first;
      st.first = false;
      // Inside the function walked, another function's calls are its own;
      // at the unit's level, an inlined call holds no function of it.
      const bool ownScope = unitLevel ? (e.tag == kTagInlinedSubroutine && st.functions > 0) ||
                                            (!deep_ && isFunction(e.tag))
                                      : !walked && function;
      if (children && ownScope && e.sibling > c.at() && e.sibling < u_.end) {
        c = Cursor(s_.info, e.sibling);
      } else if (children) {
        if (st.depth == kMaxDepth) return finish(WalkEnd::kBad);
        st.functionLevel[st.depth] = function;
        st.anyFunctionLevel[st.depth] = isFunction(e.tag);
        ++st.depth;
        if (function) ++st.owners;
        if (isFunction(e.tag)) ++st.functions;
      } else if (st.depth == 0 && !unitLevel) {
        return finish(WalkEnd::kEnd);
      }
      if (stop) return finish(WalkEnd::kStopped);
    }
    return finish(c.ok() ? WalkEnd::kEnd : WalkEnd::kBad);
  }

  const Sections& s_;
  Reader& reader_;
  const Unit& u_;
  std::uint64_t address_;
  bool deep_ = true;
};

// ---- The units' line tables ------------------------------------------------------

// An array grown in a ScratchMemory (the old storage is left behind).
template <class T>
class GrowingArray {
 public:
  constexpr GrowingArray() = default;
  explicit GrowingArray(ScratchMemory& memory) : memory_(&memory) {}
  bool add(const T& value) {
    if (count_ == capacity_) {
      const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
      T* bigger = memory_ != nullptr ? memory_->AllocateArray<T>(capacity) : nullptr;
      if (bigger == nullptr) return failed_ = true, false;
      std::copy(items_, items_ + count_, bigger);
      items_ = bigger;
      capacity_ = capacity;
    }
    items_[count_++] = value;
    return true;
  }
  T* items() const { return items_; }
  std::size_t count() const { return count_; }
  bool failed() const { return failed_; }

 private:
  ScratchMemory* memory_ = nullptr;
  T* items_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
};

// One sequence of a line program: the lowest and highest addresses of its
// rows, the last row at the highest, where it starts, and (when its
// addresses never go down) checkpoints to resume it from.
struct LineSequence {
  std::uint64_t low;
  std::uint64_t high;
  std::uint64_t highFile;
  int highLine;
  LineState start;
  bool ascending;
  std::size_t firstCheckpoint;
  std::size_t checkpointCount;
};

// What a unit's lookups have read of its line program: the sequences met
// so far, in the program's order, with their checkpoints, and where the
// first sequence not read yet starts. A lookup reads on only as far as it
// needs, so a unit's program is run through at most once, however many
// frames are in the unit.
struct LineIndex {
  LineTable table;
  GrowingArray<LineSequence> sequences;
  GrowingArray<LineState> checkpoints;
  std::size_t next = 0;   // where the first sequence not read yet starts
  bool complete = false;  // every sequence read
  bool broken = false;    // out of memory: lookups run the program instead
};

// A row kept as a checkpoint every so many rows of a sequence.
constexpr std::size_t kRowsPerCheckpoint = 64;

// The row for an address as the walker has always found it: of the rows at
// the greatest address not above it, the last in the program.
struct BestRow {
  std::uint64_t address = 0;
  bool found = false;
  std::uint64_t pc = 0;
  std::uint64_t file = 0;
  int line = 0;

  void take(std::uint64_t rowPc, std::uint64_t rowFile, int rowLine) {
    if (rowPc > address || (found && rowPc < pc)) return;
    found = true;
    pc = rowPc;
    file = rowFile;
    line = rowLine;
  }
  // Whether no sequence after those offered can hold a better row.
  // `holderLow`, when not 0, is where the range of the function that holds
  // the address starts: no other sequence has rows in that range.
  bool settled(std::uint64_t holderLow) const { return holderLow != 0 && found && pc >= holderLow; }
};

// Offers `best` the rows of the program from its start, keeping nothing:
// for when there is no memory to keep its sequences. False on bad data.
bool scanFor(LineReader& lines, const LineTable& table, std::uint64_t holderLow, BestRow& best) {
  LineState start;
  start.offset = table.program;
  return lines.run(
      table, start, false,
      [&](const LineState& row) {
        best.take(row.pc, row.file, row.line);
        // Past the address in the sequence that holds the function: done.
        return row.pc <= best.address || !best.settled(holderLow);
      },
      [](std::size_t) { return true; });
}

// Offers `best` the rows of the sequences read so far. False on bad data.
bool offerRead(LineReader& lines, const LineIndex& index, BestRow& best) {
  const std::uint64_t address = best.address;
  const LineSequence* sequences = index.sequences.items();
  for (std::size_t i = 0; i < index.sequences.count(); ++i) {
    const LineSequence& sequence = sequences[i];
    if (sequence.low > address) continue;
    if (address >= sequence.high) {
      best.take(sequence.high, sequence.highFile, sequence.highLine);
      continue;
    }
    LineState from = sequence.start;
    if (sequence.ascending && sequence.checkpointCount > 0) {
      // Resume at the last checkpoint at or below the address; in an
      // ascending sequence no row before it can be the one.
      const LineState* first = index.checkpoints.items() + sequence.firstCheckpoint;
      const LineState* after =
          std::upper_bound(first, first + sequence.checkpointCount, address,
                           [](std::uint64_t a, const LineState& cp) { return a < cp.pc; });
      if (after != first) {
        from = *(after - 1);
        best.take(from.pc, from.file, from.line);
      }
    }
    const bool ascending = sequence.ascending;
    if (!lines.run(
            index.table, from, true,
            [&](const LineState& row) {
              if (ascending && row.pc > address) return false;
              best.take(row.pc, row.file, row.line);
              return true;
            },
            [](std::size_t) { return true; }))
      return false;
  }
  return true;
}

// Reads on from the first sequence not read yet, keeping each sequence met
// and offering `best` its rows, until `best` is settled or the program
// ends. False on bad data; out of memory marks the index broken.
bool readOn(LineReader& lines, LineIndex& index, std::uint64_t holderLow, BestRow& best) {
  bool any = false;
  std::size_t rows = 0;
  LineSequence current{};
  LineState start;
  start.offset = index.next != 0 ? index.next : index.table.program;
  bool settled = false;
  auto keep = [&] {
    if (any && !index.sequences.add(current)) index.broken = true;
    any = false;
  };
  const bool read = lines.run(
      index.table, start, false,
      [&](const LineState& row) {
        if (!any) {
          current = {row.pc, row.pc, row.file, row.line, start, true, index.checkpoints.count(), 0};
          any = true;
          rows = 0;
        }
        if (row.pc < current.high) current.ascending = false;
        if (row.pc < current.low) current.low = row.pc;
        if (row.pc >= current.high) {
          current.high = row.pc;
          current.highFile = row.file;
          current.highLine = row.line;
        }
        if (rows++ % kRowsPerCheckpoint == 0) {
          if (index.checkpoints.add(row)) {
            ++current.checkpointCount;
          } else {
            index.broken = true;
          }
        }
        best.take(row.pc, row.file, row.line);
        return true;
      },
      [&](std::size_t next) {
        keep();
        start = LineState();
        start.offset = next;
        index.next = next;
        settled = best.settled(holderLow);
        return !settled && !index.broken;
      });
  if (!read) return false;
  if (!settled && !index.broken) {
    keep();  // rows after the last end of a sequence
    index.complete = true;
  }
  return true;
}

// The row for `address` (`holderLow` as for BestRow::settled): from the
// sequences earlier lookups read, then from those after them while the
// program may hold a better one. False when no row is at or below it, or
// on bad data (`ok` false then).
bool rowFor(LineReader& lines, LineIndex& index, std::uint64_t address, std::uint64_t holderLow,
            std::uint64_t& file, int& line, bool& ok) {
  BestRow best;
  best.address = address;
  if (index.broken) {
    ok = scanFor(lines, index.table, holderLow, best);
  } else {
    ok = offerRead(lines, index, best);
    if (ok && !index.complete && !best.settled(holderLow)) {
      ok = readOn(lines, index, holderLow, best);
      if (ok && index.broken) {
        // Out of memory part way: the program is run through instead.
        best = BestRow();
        best.address = address;
        ok = scanFor(lines, index.table, holderLow, best);
      }
    }
  }
  file = best.file;
  line = best.line;
  return ok && best.found;
}

// ---- The units' function tables ------------------------------------------------

// One range of a function of a unit's level.
struct IndexedFunction {
  std::uint64_t low;
  std::uint64_t high;
  std::size_t offset;  // of its entry in .debug_info
  std::string_view name;
};

// A unit read once and kept: its header and abbreviations, its line
// program's header and the sequences its lookups have read,
// the functions its searches have met, and, when those searches could not
// be kept, its functions' ranges sorted as the walker searches them (by
// start, then the wider range first, then by name).
struct UnitIndex {
  const std::uint8_t* info = nullptr;  // which file's sections
  std::size_t start = 0;
  Unit unit;
  LineIndex lines;
  // The search of its functions outside functions, made as lookups need
  // it: where it stands, and the functions met so far, in the order met.
  WalkState* search = nullptr;
  WalkState* deepSearch = nullptr;  // the same, inside functions too
  IndexedFunction* met = nullptr;
  std::size_t metCount = 0;
  std::size_t metCapacity = 0;
  const IndexedFunction* functions = nullptr;
  std::size_t count = 0;
  bool haveLines = false;  // its line program could be read
  bool indexed = false;    // `functions` made
  bool deep = false;       // with the functions inside functions
};

constexpr std::size_t kIndexedUnits = 256;
constinit UnitIndex indexes[kIndexedUnits];
constinit std::size_t indexCount = 0;
// Holds the indexes' tables; emptied with them when full.
constinit ScratchMemory indexMemory;
constexpr std::size_t kIndexMemoryLimit = std::size_t{64} << 20;
constinit std::size_t indexMemoryLimit = 0;  // another, for tests
// The units' range tables live in indexMemory too (below).
void forgetUnitTables();

// Empties indexMemory and everything kept in it.
void resetIndexes() {
  indexMemory.Reset();
  indexCount = 0;
  forgetUnitTables();
}

bool sortsBefore(const IndexedFunction& a, const IndexedFunction& b) {
  if (a.low != b.low) return a.low < b.low;
  if (a.high != b.high) return a.high > b.high;
  return a.name < b.name;
}

// The kept unit at `start`, read on first use; null when it cannot be read
// or memory runs out. Called at the start of a lookup: making room may
// empty what is kept.
UnitIndex* unitAt(const Sections& sections, std::size_t start) {
  for (std::size_t i = 0; i < indexCount; ++i)
    if (indexes[i].info == sections.info.data() && indexes[i].start == start) return &indexes[i];
  if (indexCount == kIndexedUnits) resetIndexes();
  if (indexMemory.InUse() == 0)
    indexMemory.SetLimit(indexMemoryLimit != 0 ? indexMemoryLimit : kIndexMemoryLimit);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Reader reader(sections, indexMemory);
    UnitIndex& index = indexes[indexCount];
    index = UnitIndex();
    index.lines.sequences = GrowingArray<LineSequence>(indexMemory);
    index.lines.checkpoints = GrowingArray<LineState>(indexMemory);
    if (reader.loadUnit(start, index.unit)) {
      LineReader lineReader(sections, reader, indexMemory);
      index.haveLines =
          index.unit.haveLines && lineReader.readHeader(index.unit, index.lines.table);
      if (!reader.failed()) {
        index.info = sections.info.data();
        index.start = start;
        return &indexes[indexCount++];
      }
    }
    // Out of room (or bad data): start afresh once.
    if (attempt == 0 && indexCount > 0) {
      resetIndexes();
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

// Makes `index`'s table of functions (with those inside functions when
// `deep`); false when memory runs out or the unit cannot be read.
bool indexFunctions(const Sections& sections, UnitIndex& index, bool deep) {
  Reader reader(sections, indexMemory);
  FunctionWalk walk(sections, reader, index.unit, 0);
  GrowingArray<IndexedFunction> functions(indexMemory);
  const bool ok = walk.forEachInUnit(deep, [&](const FunctionEntry& e) {
    // Names are read when a lookup needs one, or to order equal ranges.
    if (!FunctionWalk::mayHaveName(e)) return true;
    return walk.mergedRanges(e, [&](std::uint64_t low, std::uint64_t high) {
      functions.add({low, high, e.offset, {}});
    }) && !functions.failed();
  });
  if (!ok || reader.failed()) return false;
  IndexedFunction* list = functions.items();
  const std::size_t count = functions.count();
  std::sort(list, list + count, sortsBefore);
  // Equal ranges are ordered by their functions' names.
  for (std::size_t i = 0; i < count;) {
    std::size_t j = i + 1;
    while (j < count && list[j].low == list[i].low && list[j].high == list[i].high) ++j;
    if (j - i > 1) {
      for (std::size_t k = i; k < j; ++k) list[k].name = walk.nameAt(list[k].offset);
      std::sort(list + i, list + j, sortsBefore);
    }
    i = j;
  }
  index.functions = list;
  index.count = count;
  index.indexed = true;
  index.deep = deep;
  return true;
}

// The units' ranges of a file without .debug_aranges, sorted by start.
struct UnitRange {
  std::uint64_t low;
  std::uint64_t high;
  std::size_t start;
};
struct UnitTable {
  const std::uint8_t* info = nullptr;
  const UnitRange* ranges = nullptr;
  std::size_t count = 0;
};
constexpr std::size_t kUnitTables = 8;
constinit UnitTable unitTables[kUnitTables];
constinit std::size_t unitTableCount = 0;

void forgetUnitTables() { unitTableCount = 0; }

UnitTable* unitTableOf(const Sections& sections) {
  for (std::size_t i = 0; i < unitTableCount; ++i)
    if (unitTables[i].info == sections.info.data()) return &unitTables[i];
  if (unitTableCount == kUnitTables) return nullptr;
  Reader reader(sections, indexMemory);
  GrowingArray<UnitRange> ranges(indexMemory);
  if (!reader.forEachUnitRange([&](std::uint64_t low, std::uint64_t high, std::size_t start) {
        if (low < high) ranges.add({low, high, start});
      }) ||
      ranges.failed())
    return nullptr;
  std::sort(ranges.items(), ranges.items() + ranges.count(),
            [](const UnitRange& a, const UnitRange& b) { return a.low < b.low; });
  UnitTable& table = unitTables[unitTableCount++];
  table = {sections.info.data(), ranges.items(), ranges.count()};
  return &table;
}

// The function of the unit's level that holds `address`, as the walker
// chooses: of the ranges that start at the greatest address not above it,
// the narrowest that holds it (the one whose name sorts last among equal
// ranges).
const IndexedFunction* functionAt(const UnitIndex& index, std::uint64_t address) {
  const IndexedFunction* begin = index.functions;
  const IndexedFunction* end = begin + index.count;
  const IndexedFunction* after = std::upper_bound(
      begin, end, address, [](std::uint64_t a, const IndexedFunction& f) { return a < f.low; });
  if (after == begin) return nullptr;
  const std::uint64_t low = (after - 1)->low;
  for (const IndexedFunction* p = after - 1;; --p) {
    if (address < p->high) return p;
    if (p == begin || (p - 1)->low != low) return nullptr;
  }
}

bool Reader::findUnit(std::uint64_t address, UnitTable& table, std::size_t& unitStart,
                      bool& covered) {
  covered = false;
  if (!s_.aranges.empty()) {
    covered = arangesLookup(address, unitStart);
    return true;
  }
  // The first unit, in the file's order, whose ranges hold it.
  const UnitRange* begin = table.ranges;
  const UnitRange* after =
      std::upper_bound(begin, begin + table.count, address,
                       [](std::uint64_t a, const UnitRange& r) { return a < r.low; });
  for (const UnitRange* r = begin; r != after; ++r)
    if (address < r->high && (!covered || r->start < unitStart)) {
      unitStart = r->start;
      covered = true;
    }
  return true;
}

// The function of the unit's level that holds `address`: the entry's
// offset, where its range that holds the address starts, and its name
// (empty name: none). Looked up in the unit's table of
// functions once it has one, else searched for in its entries, from the
// start until one holds the address: outside functions first, then inside
// them too. Functions do not overlap, so the first that holds it is the one
// the table gives. False when the unit cannot be read.
bool holderAt(const Sections& sections, UnitIndex& index, FunctionWalk& walk, std::uint64_t address,
              std::size_t& offset, std::uint64_t& low, std::string_view& name) {
  name = {};
  auto take = [&](const IndexedFunction& f) {
    offset = f.offset;
    low = f.low;
    name = !f.name.empty() ? f.name : walk.nameAt(f.offset);
    return true;
  };
  if (index.indexed) {
    const IndexedFunction* f = functionAt(index, address);
    return f == nullptr || take(*f);
  }
  for (std::size_t i = 0; i < index.metCount; ++i)
    if (address >= index.met[i].low && address < index.met[i].high) return take(index.met[i]);
  // On through the unit from where the last search stopped, keeping what it
  // meets, up to the function that holds the address: outside functions
  // first, then, when that search has ended without it (a local class's
  // function, a lambda's), inside functions too.
  for (const bool deep : {false, true}) {
    WalkState*& search = deep ? index.deepSearch : index.search;
    if (search == nullptr) {
      search = indexMemory.AllocateArray<WalkState>(1);
      if (search != nullptr) *search = WalkState();
    }
    if (search == nullptr) break;
    if (search->done) continue;
    bool found = false;
    bool room = true;
    const WalkEnd end = walk.resumeInUnit(*search, deep, [&](const FunctionEntry& e) {
      if (!FunctionWalk::mayHaveName(e)) return true;
      walk.mergedRanges(e, [&](std::uint64_t from, std::uint64_t to) {
        if (index.metCount == index.metCapacity) {
          const std::size_t capacity = index.metCapacity == 0 ? 256 : index.metCapacity * 2;
          auto* bigger = indexMemory.AllocateArray<IndexedFunction>(capacity);
          if (bigger == nullptr) {
            room = false;
            return;
          }
          std::copy(index.met, index.met + index.metCount, bigger);
          index.met = bigger;
          index.metCapacity = capacity;
        }
        index.met[index.metCount++] = {from, to, e.offset, {}};
        if (address >= from && address < to) found = true;
      });
      return !found && room;
    });
    if (end == WalkEnd::kBad) return false;
    for (std::size_t i = index.metCount; found && i-- > 0;)
      if (address >= index.met[i].low && address < index.met[i].high) return take(index.met[i]);
    if (!room) break;                // the table below finds it
    if (!search->done) return true;  // stopped without finding: not possible
  }
  if (index.deepSearch != nullptr && index.deepSearch->done) return true;  // none holds it
  // No room to keep the search: the table of all of the unit's functions.
  if (!indexFunctions(sections, index, true)) return false;
  const IndexedFunction* f = functionAt(index, address);
  return f == nullptr || take(*f);
}

// The pages of the units read last stay resident for the next lookups,
// which are often in the same units (a report's frames come in runs of a
// unit's). Past a budget the oldest are given back, so that a report holds
// that much at most; not sooner, as giving pages back flushes the
// process's address translations on every processor it runs on, which
// costs more than reading a unit again. A lookup in another file forgets
// them (that file may have been unmapped).
struct Resident {
  const std::uint8_t* info = nullptr;
  Bytes unit;
  Bytes lines;
};
constexpr std::size_t kResidentUnits = 8;
constexpr std::size_t kResidentBytes = std::size_t{1} << 20;
constinit Resident resident[kResidentUnits];
constinit std::size_t residentCount = 0;
constinit std::size_t residentBytes = 0;

void holdResident(const Sections& sections, const UnitIndex& index) {
  const Bytes unit = sections.info.subspan(index.unit.start, index.unit.end - index.unit.start);
  if (residentCount > 0 && resident[0].info != sections.info.data())
    residentCount = residentBytes = 0;
  for (std::size_t i = 0; i < residentCount; ++i)
    if (resident[i].unit.data() == unit.data()) return;
  const LineTable& t = index.lines.table;
  const Bytes lines =
      index.haveLines ? sections.line.subspan(index.unit.lineOffset, t.end - index.unit.lineOffset)
                      : Bytes();
  const std::size_t bytes = unit.size() + lines.size();
  while (residentCount > 0 &&
         (residentCount == kResidentUnits || residentBytes + bytes > kResidentBytes)) {
    ReleasePages(resident[0].unit);
    ReleasePages(resident[0].lines);
    residentBytes -= resident[0].unit.size() + resident[0].lines.size();
    std::copy(resident + 1, resident + residentCount, resident);
    --residentCount;
  }
  resident[residentCount++] = {sections.info.data(), unit, lines};
  residentBytes += bytes;
}

// The unit's file as a whole: its name, after its folder when relative.
std::string_view unitFile(const Unit& u, LineReader& lines) {
  if (u.name.empty() || u.name.starts_with('/') || u.compDir.empty()) return u.name;
  return lines.joined(u.compDir, u.name);
}

// FramesAt, once.
LookupResult lookUp(const Sections& sections, std::uint64_t address, ScratchMemory& memory,
                    FrameCallback each, void* context) {
  if (sections.info.empty() || sections.abbrev.empty()) return LookupResult::kNotCovered;
  Reader reader(sections, memory);
  std::size_t start = 0;
  bool covered = false;
  UnitTable none;
  UnitTable* units = sections.aranges.empty() ? unitTableOf(sections) : &none;
  if (units == nullptr || !reader.findUnit(address, *units, start, covered))
    return LookupResult::kFailed;
  if (!covered) return LookupResult::kNotCovered;
  UnitIndex* index = unitAt(sections, start);
  if (index == nullptr) return LookupResult::kFailed;
  const Unit& unit = index->unit;
  holdResident(sections, *index);

  std::size_t holderOffset = 0;
  std::uint64_t holderLow = 0;
  std::string_view holderName;
  FunctionWalk walk(sections, reader, unit, address);
  if (!holderAt(sections, *index, walk, address, holderOffset, holderLow, holderName))
    return LookupResult::kFailed;

  LineReader lines(sections, reader, memory);
  const LineTable& table = index->lines.table;
  std::uint64_t rowFile = 0;
  int rowLine = 0;
  bool haveLines = index->haveLines;
  const bool haveRow =
      haveLines && rowFor(lines, index->lines, address, holderName.empty() ? 0 : holderLow, rowFile,
                          rowLine, haveLines);
  if (haveLines && !haveRow) {
    // Inside the unit, before its first row: only its file is known.
    each(context, SourceFrame{{}, unitFile(unit, lines), 0});
    return LookupResult::kFound;
  }
  std::string_view file = haveLines ? lines.fileName(table, rowFile) : std::string_view();
  int line = haveLines ? rowLine : 0;

  if (holderName.empty()) {
    each(context, SourceFrame{{}, file, line});
    return LookupResult::kFound;
  }
  // The chain of inlined calls, outermost first.
  constexpr int kMaxInlined = 64;
  Choice chain[kMaxInlined];
  int depth = 0;
  std::size_t inside = holderOffset;
  while (depth < kMaxInlined) {
    Choice inlined;
    if (!walk.chooseInlinedInto(inside, inlined)) return LookupResult::kFailed;
    if (!inlined.chosen) break;
    if (inlined.name.empty()) inlined.name = walk.nameOf(inlined.entry);
    chain[depth++] = inlined;
    inside = inlined.entry.offset;
  }
  for (int i = depth - 1; i >= 0; --i) {
    each(context, SourceFrame{chain[i].name, file, line});
    const FunctionEntry& call = chain[i].entry;
    file =
        call.haveCallFile && haveLines ? lines.fileName(table, call.callFile) : std::string_view();
    line = static_cast<int>(call.callLine);
  }
  each(context, SourceFrame{holderName, file, line});
  return LookupResult::kFound;
}

}  // namespace

void SetIndexMemoryLimit(std::size_t bytes) {
  indexMemoryLimit = bytes;
  indexMemory.SetLimit(bytes != 0 ? bytes : kIndexMemoryLimit);
  resetIndexes();
}

LookupResult FramesAt(const Sections& sections, std::uint64_t address, ScratchMemory& memory,
                      FrameCallback each, void* context) {
  const LookupResult result = lookUp(sections, address, memory, each, context);
  if (result != LookupResult::kFailed || indexMemory.InUse() == 0) return result;
  // Out of room to keep what it read (or bad data): once more, with
  // everything kept emptied. No frame was given before the failure.
  resetIndexes();
  return lookUp(sections, address, memory, each, context);
}

}  // namespace cloudfunction::dwarf
