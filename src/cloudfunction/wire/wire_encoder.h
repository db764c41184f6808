// WireEncoder: the writing side of one stream of the wire encoding.
//
// Encode(value) writes the definitions of the value's type and of the types
// below it that this stream has not carried yet, depth first in field order,
// then one value message: its length, the type id and the value. The
// value's length is counted and its bytes are written straight into the
// stream's room, both by the code compiled for its type (value_codec.h). The connection writes each
// Response and its body together with EncodeWithBody, under its send queue's lock, and flushes the
// BufferedWriter afterwards; the host side writes Requests and arguments
// with Encode. Not safe for concurrent use and not locked: its user
// serialises every call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/record/record.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_format.h"
#include "cloudfunction/wire/wire_registry.h"
#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::wire {

// Appends the encoding of the record at `value`, of type `type`, as a
// value message or a record field carries it. Fails only for a list with an
// absent element.
errors::Error EncodeValue(std::string& out, const schema::Type& type, const void* value);
// The number of bytes EncodeValue appends for the same value, and the same
// failure.
errors::Error EncodedSize(const schema::Type& type, const void* value, std::size_t& size);

class WireEncoder {
 public:
  // `out` and `registry` must outlive the encoder. `maxBody` bounds a value
  // message's body (it must be smaller); only tests lower it.
  explicit WireEncoder(BufferedWriter& out, WireRegistry& registry = WireRegistry::Process(),
                       uint64_t maxBody = kMaxMessageBody);
  WireEncoder(const WireEncoder&) = delete;
  WireEncoder& operator=(const WireEncoder&) = delete;

  // Returns the failure of the value (nothing of it is written), or of the
  // stream underneath. Definitions written before a failure stay sent.
  template <record::Record T>
  errors::Error Encode(const T& value) {
    return encode(schema::Of<T>(), &value);
  }
  // The same, for a record whose type is known only by its schema.
  errors::Error EncodeAs(const schema::Type& type, const void* value) {
    return encode(type, value);
  }

  // Encodes `header` and then the body that follows it, a record of type
  // `type`, as Encode(header) and then EncodeAs(type, body) do: when both
  // are small they go into the stream together. `headerFailed` tells which
  // of the two a failure is of.
  template <record::Record Header>
  errors::Error EncodeWithBody(const Header& header, const schema::Type& type, const void* body,
                               bool& headerFailed) {
    return encodeTwo(schema::Of<Header>(), &header, type, body, headerFailed);
  }

  // Whether this stream has carried the definition of type `id`. Reads the
  // stream's state without its lock and without allocating: for the crash
  // reply (crash_reply.h), under the owner's sending lock.
  bool HasSent(int32_t id) const {
    const auto slot = static_cast<std::size_t>(id);
    return id >= 0 && slot < sent_.size() && sent_[slot];
  }

 private:
  // A top-level type met on this stream, so that the registry is asked
  // once for it and its definitions are looked for once.
  struct Known {
    const schema::Type* type;
    const WireRegistry::Entry* entry;
    bool definitionsSent = false;  // its own and those of the types below it
  };

  // A value message, counted. A small one is written into the stream's
  // room, a large one into a buffer of its own, and the others fail.
  struct Message {
    const schema::Type* type = nullptr;
    const void* value = nullptr;
    int32_t id = 0;
    bool encodable = false;  // it holds no absent list element
    std::size_t n = 0;       // the value's bytes
    uint64_t body = 0;       // the id's and the value's
    uint64_t maxBody = 0;    // the encoder's limit
    std::size_t total = 0;   // with the length in front

    // Encodable, within the limit, and copied rather than handed over.
    bool small() const;
    // Writes the message, which has `total` bytes of room at `at`; returns
    // the byte after it.
    char* put(char* at) const;
  };

  Known& knownOf(const schema::Type& type) {
    for (Known& known : known_) {
      if (known.type == &type) return known;
    }
    return addKnown(type);
  }
  Known& addKnown(const schema::Type& type);
  errors::Error sendDefinitions(Known& known);
  errors::Error sendDefinitions(const WireRegistry::Entry& entry);
  Message measure(const Known& known, const schema::Type& type, const void* value) const;
  // Writes small messages, in order, in one room of the stream.
  errors::Error writeSmall(std::span<const Message> messages);
  errors::Error encode(const schema::Type& type, const void* value);
  errors::Error encodeTwo(const schema::Type& firstType, const void* first,
                          const schema::Type& secondType, const void* second, bool& firstFailed);

  BufferedWriter& out_;
  WireRegistry& registry_;
  uint64_t maxBody_;
  std::vector<Known> known_;
  std::vector<bool> sent_;  // by id
  std::string message_;     // small messages when the stream offers no room for them
};

}  // namespace cloudfunction::wire
