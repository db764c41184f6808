// Byte helpers for the wire tests: hex forms, and messages crafted by hand
// the way a host following the definition layout would write them.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire::testing {

// "14 FF 82" -> the three bytes.
inline std::string Hex(std::string_view text) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    value = value * 16 +
            (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  std::string out;
  char two[4];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02X", c);
    if (!out.empty()) out.push_back(' ');
    out += two;
  }
  return out;
}

inline std::string Uint(uint64_t v) {
  std::string out;
  wire::AppendUint(out, v);
  return out;
}
inline std::string Int(int64_t v) {
  std::string out;
  wire::AppendInt(out, v);
  return out;
}
inline std::string Text(std::string_view s) { return Uint(s.size()) + std::string(s); }

// A message: its length, then the body.
inline std::string Message(const std::string& body) { return Uint(body.size()) + body; }

// A value message of type `id` whose record encoding is `fields`.
inline std::string Value(int64_t id, const std::string& fields) {
  return Message(Int(id) + fields);
}

// The Common part of a definition: the name (left out when empty) and the id.
inline std::string Common(int64_t id, std::string_view name) {
  std::string b = name.empty() ? "\x02" : "\x01" + Text(name) + "\x01";
  return b + Int(id) + std::string(1, '\0');
}

using FieldList = std::vector<std::pair<std::string, int64_t>>;

inline std::string RecordDef(int64_t id, std::string_view name, const FieldList& fields) {
  std::string b = Int(-id) + "\x03\x01" + Common(id, name);
  if (!fields.empty()) {
    b += "\x01" + Uint(fields.size());
    for (const auto& [field, type] : fields) b += "\x01" + Text(field) + "\x01" + Int(type) + '\0';
  }
  return Message(b + std::string(2, '\0'));
}
inline std::string ListDef(int64_t id, std::string_view name, int64_t elem) {
  return Message(Int(-id) + "\x02\x01" + Common(id, name) + "\x01" + Int(elem) +
                 std::string(2, '\0'));
}
inline std::string ArrayDef(int64_t id, int64_t elem, int64_t len) {
  return Message(Int(-id) + "\x01\x01" + Common(id, "") + "\x01" + Int(elem) + "\x01" + Int(len) +
                 std::string(2, '\0'));
}
inline std::string MapDef(int64_t id, int64_t key, int64_t elem) {
  return Message(Int(-id) + "\x04\x01" + Common(id, "") + "\x01" + Int(key) + "\x01" + Int(elem) +
                 std::string(2, '\0'));
}
// `which` is 0 for Opaque, 1 for OpaqueBinary, 2 for OpaqueText.
inline std::string OpaqueDef(int64_t id, int which) {
  return Message(Int(-id) + Uint(5 + which) + "\x01" + Common(id, "") + std::string(2, '\0'));
}
// A TypeDefinition with none of its fields set.
inline std::string UnsetDef(int64_t id) { return Message(Int(-id) + std::string(1, '\0')); }

// The host's Request definition as a fresh host sends it.
inline std::string RequestDef(int64_t id = 65) {
  return RecordDef(id, "Request", {{"ServiceMethod", 6}, {"Seq", 3}});
}
inline std::string RequestValue(std::string_view method, uint64_t seq, int64_t id = 65) {
  std::string fields = "\x01" + Text(method);
  if (seq != 0) fields += "\x01" + Uint(seq);
  return Value(id, fields + std::string(1, '\0'));
}

}  // namespace cloudfunction::wire::testing
