// The process-wide type registry of the writing side: for each record or
// list type that the process has written, its type id, its name and its
// definition message. Entries are made on first use, under one lock, and
// never change or go away, so every connection sends a type with the same
// id. WireEncoder asks it for the types it writes; WireDecoder asks it to
// describe an id in failure texts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::wire {

class WireRegistry {
 public:
  struct Entry {
    int32_t id = 0;
    std::string name;
    const schema::Type* type = nullptr;
    bool predefined = false;  // never sent
    // The whole definition message: length, negated id, TypeDefinition.
    std::string definition;
    // The record and list types below this one, in field order; each is
    // sent after this one if the stream has not had it yet.
    std::vector<const Entry*> below;
  };

  // The one registry of the process.
  static WireRegistry& Process();

  // A registry holding only the predefined types. The process uses
  // Process(); a separate one lets a test see what a fresh process assigns.
  WireRegistry();
  WireRegistry(const WireRegistry&) = delete;
  WireRegistry& operator=(const WireRegistry&) = delete;

  // The entry of a record type written at the top level, made with its
  // fields' entries when the type is new.
  const Entry& Resolve(const schema::Type& record);

  // "<nil>" when no type has this id here, else the type as printed.
  std::string Describe(int64_t id) const;

 private:
  int32_t idOf(const schema::Type& type, const std::string& name);
  Entry& add(const schema::Type& type, const std::string& name, int32_t id);

  mutable std::mutex mu_;
  int32_t last_ = kLastPredefined;
  std::unordered_map<const schema::Type*, std::unique_ptr<Entry>> byType_;
  std::unordered_map<int64_t, const Entry*> byId_;

  static constexpr int32_t kLastPredefined = 64;
};

}  // namespace cloudfunction::wire
