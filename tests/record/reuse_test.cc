// Reset: a record set back to a fresh value while its small storage is
// kept. A record whose field list names every member is set back field by
// field; any other is copied whole. Both must give exactly the value of a
// fresh record.
#include "cloudfunction/record/reuse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/text/format.h"

namespace record = cloudfunction::record;
namespace messages = cloudfunction::messages;
namespace functioncontext = cloudfunction::functioncontext;
namespace text = cloudfunction::text;

namespace {

using record::kKeptBytes;
using record::reusedetail::listsEveryMember;

// Its fields leave padding after `n`, so it is copied whole.
struct Inner {
  std::string text = "inner";
  int32_t n = 0;
  CLOUDFUNCTION_FIELDS(Inner, text, n)
  bool operator==(const Inner&) const = default;
};

// Every member listed, fresh values that are not empty, and a nested
// record whose fresh value here differs from its own.
struct Full {
  std::string name;
  std::string greeting = "hello";
  record::Bytes bytes;
  std::vector<Inner> list;
  std::vector<int> counts = {1, 2};
  Inner inner{"the outer record's", 7};
  std::optional<std::map<std::string, std::string>> map;
  int64_t count = 3;
  CLOUDFUNCTION_FIELDS(Full, name, greeting, bytes, list, counts, inner, map, count)
  bool operator==(const Full&) const = default;
};

// A member the list leaves out still gets its fresh value.
struct Unlisted {
  std::string listed;
  std::string hidden = "hidden";
  CLOUDFUNCTION_FIELDS(Unlisted, listed)
  bool operator==(const Unlisted&) const = default;
};

static_assert(listsEveryMember<Full>());
static_assert(!listsEveryMember<Inner>());
static_assert(!listsEveryMember<Unlisted>());
// The records the runtime sets back for every call.
static_assert(listsEveryMember<messages::InvokeRequest>());
static_assert(listsEveryMember<messages::InvokeResponse>());
static_assert(listsEveryMember<functioncontext::FunctionContext>());

std::string large() { return std::string(kKeptBytes + 1, 'L'); }
std::string small() { return "a text longer than the string's own room"; }

Full filledFull() {
  Full r;
  r.name = large();
  r.greeting = small();
  r.bytes = record::Bytes(100, 7);
  r.list = {Inner{large(), 1}, Inner{small(), 2}};
  r.counts.clear();
  r.inner = Inner{small(), 9};
  r.map = std::map<std::string, std::string>{{"k", "v"}};
  r.count = -1;
  return r;
}

TEST(Reset, GivesTheValueOfAFreshRecordByEitherPath) {
  Full full = filledFull();
  record::Reset(full);
  EXPECT_EQ(full, Full{});

  Inner inner{large(), 5};
  record::Reset(inner);
  EXPECT_EQ(inner, Inner{});

  Unlisted unlisted{small(), small()};
  record::Reset(unlisted);
  EXPECT_EQ(unlisted, Unlisted{});

  // Reset again once fresh: still fresh.
  record::Reset(full);
  EXPECT_EQ(full, Full{});
}

TEST(Reset, KeepsSmallStorageAndLetsGoOfLarge) {
  Full full = filledFull();
  const std::size_t greetingRoom = full.greeting.capacity();
  const std::size_t bytesRoom = full.bytes.capacity();
  const std::size_t listRoom = full.list.capacity();
  record::Reset(full);
  EXPECT_LT(full.name.capacity(), kKeptBytes);
  // A fresh value that is not empty is copied into the storage there is.
  EXPECT_GE(full.greeting.capacity(), greetingRoom);
  EXPECT_EQ(full.bytes.capacity(), bytesRoom);
  EXPECT_EQ(full.list.capacity(), listRoom);

  // The same for a record copied whole.
  Inner inner{large(), 5};
  record::Reset(inner);
  EXPECT_LT(inner.text.capacity(), kKeptBytes);
  inner.text = small();
  const std::size_t textRoom = inner.text.capacity();
  record::Reset(inner);
  EXPECT_EQ(inner.text.capacity(), textRoom);
}

// The records of a call, filled in every field, read as fresh ones after a
// Reset.
TEST(Reset, SetsBackTheRecordsOfACall) {
  messages::InvokeRequest req;
  req.Payload = record::Bytes(40, 1);
  req.RequestId = small();
  req.TraceId = "t";
  req.Deadline = {5, 6};
  req.InvokedFunctionUnique = large();
  req.ClientContext = record::Bytes(3, 2);
  req.Namespace = "n";
  req.FunctionName = "f";
  req.FunctionVersion = "v";
  req.MemoryLimitInMb = 1;
  req.TimeLimitInMs = 2;
  req.Environment = "{}";
  record::Reset(req);
  EXPECT_EQ(text::Sprintf("%v", req), text::Sprintf("%v", messages::InvokeRequest{}));

  functioncontext::FunctionContext facts;
  facts.RequestID = small();
  facts.InvokedFunctionUnique = "u";
  facts.ClientContext.Client.AppTitle = large();
  facts.ClientContext.Env = std::map<std::string, std::string>{{"e", "1"}};
  facts.ClientContext.Custom = std::map<std::string, std::string>{};
  facts.Namespace = "n";
  facts.FunctionName = "f";
  facts.FunctionVersion = "v";
  facts.MemoryLimitInMb = 1;
  facts.TimeLimitInMs = 2;
  facts.Environment = std::map<std::string, std::string>{{"K", "V"}};
  record::Reset(facts);
  EXPECT_EQ(text::Sprintf("%v", facts), text::Sprintf("%v", functioncontext::FunctionContext{}));
}

}  // namespace
