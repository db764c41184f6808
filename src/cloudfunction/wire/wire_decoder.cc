#include "cloudfunction/wire/wire_decoder.h"

#include "cloudfunction/wire/message_reader.h"
#include "cloudfunction/wire/plan_book.h"
#include "cloudfunction/wire/stream_budget.h"
#include "cloudfunction/wire/type_book.h"
#include "cloudfunction/wire/value_reader.h"
#include "cloudfunction/wire/value_skipper.h"
#include "cloudfunction/wire/wire_format.h"

namespace cloudfunction::wire {

using internal::LeadingBytes;
using internal::MessageReader;
using internal::PlanBook;
using internal::StreamBudget;
using internal::TypeBook;
using internal::ValueReader;
using internal::ValueSkipper;

// The decoder's parts, each using only those above it here: the framing
// counts each message's bytes in the stream's budget; the type book takes
// in definitions within that budget; the skipper and the plan book keep
// what they learn of the types there, and forget at each definition what
// failed for want of one; the value reader follows the plans. The state
// reads messages until a value, and answers the framing's question about
// a large message's first bytes (Probe).
class WireDecoder::State final : private MessageReader::DirectProbe {
 public:
  State(BufferedReader& in, WireRegistry& registry)
      : messages_(in, budget_),
        book_(budget_),
        skipper_(book_, registry),
        plans_(book_, skipper_),
        values_(plans_, skipper_) {
    book_.AddKeeper(plans_);
    book_.AddKeeper(skipper_);
  }

  // Inline in WireDecoder::decode, its one caller.
  [[gnu::always_inline]] errors::Error decode(const schema::Type* type, void* record) {
    for (;;) {
      Input in{};
      probing_ = type;
      if (errors::Error err =
              messages_.Next(in, type != nullptr && !budget_.Over() ? this : nullptr))
        return err;
      bool isValue = false;
      // Once over its budget, the stream is read on but taken in no more.
      errors::Error err = budget_.Over()            ? budget_.Over()
                          : messages_.DirectBytes() ? takeDirect(in, type, record, isValue)
                                                    : takeMessage(in, type, record, isValue);
      messages_.Drop();
      if (err || isValue) return err;
    }
  }

 private:
  // A large message's leading byte list that the record being decoded
  // holds as Bytes.
  bool Probe(Input& head, uint64_t& size) override {
    return values_.FindLeadingBytes(head, *probing_, leading_, size);
  }

  // A definition, or a value read into the record or thrown away. Inline
  // in the loop above, so that a value message, with its length (Next)
  // and the search for its plan, takes one call to its fields' walk.
  [[gnu::always_inline]] errors::Error takeMessage(Input& in, const schema::Type* type,
                                                   void* record, bool& isValue) {
    int64_t id = 0;
    if (errors::Error err = ReadInt(in, id)) return err;
    if (id < 0) return book_.Define(0 - static_cast<uint64_t>(id), in, true);
    isValue = true;
    if (type == nullptr) return skipper_.Discard(id, in);
    return values_.Read(id, *type, record, in);
  }

  // A message whose leading byte list was read apart, `in` holding what
  // follows it: decoded into a record of the type it was read for, else
  // put together again and decoded as any other.
  errors::Error takeDirect(Input& in, const schema::Type* type, void* record, bool& isValue) {
    if (type == leading_.type) {
      isValue = true;
      return values_.ReadAfterLeading(leading_, *messages_.DirectBytes(), record, in);
    }
    record::Bytes whole;
    Input all = messages_.Reassemble(in, whole);
    return takeMessage(all, type, record, isValue);
  }

  StreamBudget budget_;
  MessageReader messages_;
  TypeBook book_;
  ValueSkipper skipper_;
  PlanBook plans_;
  ValueReader values_;
  const schema::Type* probing_ = nullptr;  // the record of the decode in progress
  LeadingBytes leading_;                   // of the message whose list messages_ read apart
};

WireDecoder::WireDecoder(BufferedReader& in, WireRegistry& registry)
    : state_(std::make_unique<State>(in, registry)) {}

WireDecoder::~WireDecoder() = default;

errors::Error WireDecoder::decode(const schema::Type* type, void* record) {
  return state_->decode(type, record);
}

}  // namespace cloudfunction::wire
