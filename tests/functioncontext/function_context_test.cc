/*
 * Checks that a record attached with NewContext comes back from FromContext as the same shared
 * object, both from that context and from one derived below it, while the root and the parent
 * yield null.
 */
#include "cloudfunction/functioncontext/function_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace cloudfunction::functioncontext {
namespace {

TEST(FunctionContextAccessor, FindsTheRecordNewContextAttached) {
  auto lc = std::make_shared<FunctionContext>();
  lc->RequestID = "req-1";
  auto [deadlineCtx, cancel] = WithDeadline(Root(), Clock::now() + std::chrono::hours(1));
  ContextPtr ctx = NewContext(deadlineCtx, lc);

  EXPECT_EQ(FromContext(*ctx), lc) << "the same record, not a copy";
  // Found through contexts derived further down, too.
  auto [derived, cancelDerived] = WithDeadline(ctx, Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(FromContext(*derived), lc);
  // The attachment passes the deadline and the end on unchanged.
  EXPECT_EQ(ctx->Deadline(), deadlineCtx->Deadline());
  // Ending the parent must already show in the attached context when cancel returns, since the
  // next line checks without waiting.
  cancel();
  EXPECT_TRUE(ctx->Done().Fired());

  EXPECT_EQ(FromContext(*Root()), nullptr);
  EXPECT_EQ(FromContext(*deadlineCtx), nullptr);
  // Nothing was stored under this address, so the lookup must yield null, as it must for a null
  // key.
  static const int otherKey = 0;
  EXPECT_EQ(ctx->Value(&otherKey), nullptr);
  EXPECT_EQ(ctx->Value(nullptr), nullptr);
}

}  // namespace
}  // namespace cloudfunction::functioncontext
