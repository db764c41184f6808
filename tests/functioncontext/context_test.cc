/*
 * Checks how contexts end and what they report, building chains from Root, WithDeadline,
 * WithDeadlineOnly and WithValue. A context ends by a cancel, by its deadline passing or through
 * an ancestor's end; the first of these fixes the reason that Err gives from then on, and Done
 * wakes the waiters. Ends travel from a parent down to what derives from it, while value lookups
 * travel up. Tests with threads join them before the final checks, so a bounded wait that misses
 * its wake-up shows as a failed expectation after kWakeLimit, and an unbounded one as a hang.
 */
#include "cloudfunction/functioncontext/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The runtime's components, by their short names.
namespace errors = cloudfunction::errors;

namespace cloudfunction::functioncontext {
namespace {

using namespace std::chrono_literals;

// Long enough that no test run reaches it.
constexpr auto kFar = 24h;
// How long a waiter may take to wake before a test calls it lost; only a
// hang is caught, never slowness.
constexpr auto kWakeLimit = 60s;

std::string reason(const ContextPtr& ctx) {
  errors::Error err = ctx->Err();
  return err ? err->Error() : "<none>";
}

TEST(RootContext, NeverEndsAndHoldsNothing) {
  const ContextPtr& root = Root();
  EXPECT_FALSE(root->Deadline().second);
  EXPECT_EQ(root->Err(), nullptr);
  EXPECT_FALSE(root->Done().Fired());
  EXPECT_FALSE(root->Done().WaitFor(1ms));
  int key;
  EXPECT_EQ(root->Value(&key), nullptr);
}

TEST(DeadlineContext, PassedDeadlineHasEndedBeforeTheCallerGetsIt) {
  // One second ago, the clock's epoch and the lowest instant there is. For the last, a remaining
  // time computed as deadline minus now would overflow.
  const Instant passed[] = {Clock::now() - 1s, Instant(), Instant::min()};
  for (Instant deadline : passed) {
    auto [ctx, cancel] = WithDeadline(Root(), deadline);
    EXPECT_TRUE(ctx->Done().Fired());
    EXPECT_TRUE(ctx->Done().WaitFor(0ns));
    EXPECT_EQ(reason(ctx), "context deadline exceeded");
    cancel();
    EXPECT_EQ(reason(ctx), "context deadline exceeded") << "a later cancel replaced the reason";
  }
}

TEST(DeadlineContext, CancelEndsItAndOnlyTheFirstEndCounts) {
  // Instant::max() leaves no room to add anything to the deadline, yet the context must stay open
  // and be cancellable like one that is 24 hours away.
  for (Instant deadline : {Clock::now() + kFar, Instant::max()}) {
    auto [ctx, cancel] = WithDeadline(Root(), deadline);
    EXPECT_EQ(ctx->Err(), nullptr);
    EXPECT_FALSE(ctx->Done().Fired());
    EXPECT_FALSE(ctx->Done().WaitFor(1ms));
    cancel();
    EXPECT_TRUE(ctx->Done().Fired());
    EXPECT_EQ(reason(ctx), "context canceled");
    EXPECT_EQ(ctx->Err(), Canceled());
    cancel();
    EXPECT_EQ(reason(ctx), "context canceled");
  }
}

TEST(DeadlineContext, DeadlineThatPassesFirstWinsOverALaterCancel) {
  auto [ctx, cancel] = WithDeadline(Root(), Clock::now() + 20ms);
  // An assertion, because the cancel below is the later end only if the deadline has already
  // passed.
  ASSERT_TRUE(ctx->Done().WaitFor(kWakeLimit));
  cancel();
  EXPECT_EQ(reason(ctx), "context deadline exceeded");
  EXPECT_EQ(ctx->Err(), DeadlineExceeded());
}

TEST(DeadlineContext, DeadlineIsTheGivenInstantInUtc) {
  // 2030-01-02 03:00:00 UTC and 4 ns.
  const Instant deadline = std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) + 3h + 4ns;
  auto [ctx, cancel] = WithDeadline(Root(), deadline);
  auto [got, present] = ctx->Deadline();
  EXPECT_TRUE(present);
  // 2030-01-01 is 1'893'456'000 s after the epoch; one day adds 86'400 and three hours 10'800. The
  // 4 ns show that the deadline is not rounded.
  EXPECT_EQ(got.time_since_epoch(), 1'893'553'200s + 4ns);
}

TEST(DeadlineContext, WaiterOnAnotherThreadWakesAtTheDeadline) {
  auto [ctx, cancel] = WithDeadline(Root(), Clock::now() + 50ms);
  std::atomic<bool> woke{false};
  // The waiter gets its own copy of the pointer, while woke is shared by reference and read only
  // after the join.
  std::thread waiter([&, ctx = ctx] { woke = ctx->Done().WaitFor(kWakeLimit); });
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(reason(ctx), "context deadline exceeded");
}

TEST(DeadlineContext, CancelWakesWaitersOnOtherThreads) {
  auto [ctx, cancel] = WithDeadline(Root(), Clock::now() + kFar);
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, ctx = ctx] {
      if (ctx->Done().WaitFor(kWakeLimit)) ++woke;
    });
  }
  // Wait returns nothing to count, so the check is that the join of this thread comes back.
  std::thread waitsWithoutLimit([ctx = ctx] { ctx->Done().Wait(); });
  // Some threads may not be waiting yet. Those must find the context ended and return at once, so
  // the count is 4 in either order.
  cancel();
  for (std::thread& t : waiters) t.join();
  waitsWithoutLimit.join();
  EXPECT_EQ(woke, 4);
}

// A cancel wakes whoever waits at that moment, on the context or on one
// derived from it, though other waits came and went meanwhile.
TEST(DeadlineContext, CancelWakesWaitersWhileOtherWaitsComeAndGo) {
  auto [parent, cancelParent] = WithDeadline(Root(), Clock::now() + kFar);
  auto [child, cancelChild] = WithDeadline(parent, Clock::now() + kFar);
  std::vector<std::thread> waiters;
  for (const ContextPtr& ctx : {parent, child}) {
    waiters.emplace_back([ctx] { ctx->Done().Wait(); });  // a wake-up missed shows as a hang
  }
  // Lets them start waiting; one that has not yet only makes the test weaker.
  std::this_thread::sleep_for(20ms);
  for (const ContextPtr& ctx : {parent, child}) {
    // Six short waits time out beside the two unbounded ones; a wait that leaves must not take the
    // others' wake-up with it.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(ctx->Done().WaitFor(1ms));
  }
  cancelParent();
  for (std::thread& t : waiters) t.join();
}

TEST(DeadlineContext, ConcurrentCancelsAndReadsAgreeOnOneReason) {
  auto [ctx, cancel] = WithDeadline(Root(), Clock::now() + kFar);
  std::vector<std::thread> threads;
  std::atomic<int> canceled{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, ctx = ctx, cancel = cancel] {
      cancel();
      // Also holds for the threads whose cancel came second: once any cancel has returned, the
      // reason must be readable, hence 8 of 8.
      if (ctx->Err() == Canceled()) ++canceled;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(canceled, 8);
}

TEST(ValueContext, FindsItsKeyAndPassesTheRestToItsParent) {
  // Keys are told apart by address, not by content: all three hold 0 and are still different keys.
  static const int keyA = 0, keyB = 0, other = 0;
  auto [deadlineCtx, cancel] = WithDeadline(Root(), Clock::now() + kFar);
  ContextPtr outer = WithValue(deadlineCtx, &keyA, std::make_shared<const std::string>("a"));
  ContextPtr inner = WithValue(outer, &keyB, std::make_shared<const std::string>("b"));
  // The chain is now shadow (keyA "a2"), inner (keyB "b"), outer (keyA "a"), deadlineCtx, Root. A
  // lookup takes the nearest match, so keyA gives "a2" from shadow but "a" from inner.
  ContextPtr shadow = WithValue(inner, &keyA, std::make_shared<const std::string>("a2"));

  auto text = [](const ContextPtr& ctx, const void* key) {
    // Value returns an untyped pointer; the cast is valid because each value stored in this test
    // is a const std::string.
    auto value = std::static_pointer_cast<const std::string>(ctx->Value(key));
    return value ? *value : "<none>";
  };
  EXPECT_EQ(text(inner, &keyA), "a");
  EXPECT_EQ(text(inner, &keyB), "b");
  EXPECT_EQ(text(shadow, &keyA), "a2");
  EXPECT_EQ(text(shadow, &other), "<none>");
  // keyB was added further down the chain, and a lookup goes only towards the parents.
  EXPECT_EQ(text(outer, &keyB), "<none>");

  // A value context has no deadline or end of its own; both come from deadlineCtx.
  EXPECT_EQ(inner->Deadline(), deadlineCtx->Deadline());
  EXPECT_EQ(inner->Err(), nullptr);
  cancel();
  EXPECT_TRUE(inner->Done().Fired());
  EXPECT_EQ(reason(inner), "context canceled");
}

TEST(DerivedDeadlineContext, EndsWhenAnAncestorIsCanceled) {
  static const int key = 0;
  auto [parent, cancelParent] = WithDeadline(Root(), Clock::now() + kFar);
  // Puts a context of another kind between the two deadline contexts, so the parent's end has to
  // reach the child through it.
  ContextPtr between = WithValue(parent, &key, nullptr);
  // Asks for 48 hours under a parent with 24, so the parent's deadline is the one in force.
  auto [child, cancelChild] = WithDeadline(between, Clock::now() + 2 * kFar);
  auto [grandchild, cancelGrandchild] = WithDeadline(child, Clock::now() + 2 * kFar);
  // A descendant dropped before the ancestor ends must not be touched.
  { auto dropped = WithDeadline(child, Clock::now() + kFar); }

  EXPECT_EQ(child->Deadline(), parent->Deadline()) << "the earlier deadline is the parent's";
  std::atomic<bool> woke{false};
  std::thread waiter([&, ctx = grandchild] { woke = ctx->Done().WaitFor(kWakeLimit); });
  cancelParent();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(reason(child), "context canceled");
  EXPECT_EQ(reason(grandchild), "context canceled");

  // Derived from a context that has ended: ended already, with its reason.
  auto [late, cancelLate] = WithDeadline(child, Clock::now() + kFar);
  EXPECT_EQ(reason(late), "context canceled");
}

// The runtime's form, cancelled through the context itself: it ends the
// context and what derives from it, as the cancel operation does, and
// leaves a context of any other kind as it is.
TEST(DeadlineContext, CancelDeadlineEndsOnlyADeadlineContext) {
  static const int key = 0;
  ContextPtr parent = WithDeadlineOnly(Root(), Clock::now() + kFar);
  ContextPtr between = WithValue(parent, &key, nullptr);
  auto [child, cancelChild] = WithDeadline(between, Clock::now() + kFar);
  // Although between derives from parent, cancelling through it must not reach up to the parent.
  CancelDeadline(*between);
  CancelDeadline(*Root());
  EXPECT_EQ(parent->Err(), nullptr);
  CancelDeadline(*parent);
  EXPECT_EQ(reason(parent), "context canceled");
  EXPECT_EQ(reason(child), "context canceled");
  CancelDeadline(*parent);
  EXPECT_EQ(parent->Err(), Canceled());
  EXPECT_EQ(WithDeadlineOnly(Root(), Clock::now() - 1s)->Err(), DeadlineExceeded());
}

TEST(DerivedDeadlineContext, CancelingItLeavesTheParentAlive) {
  auto [parent, cancelParent] = WithDeadline(Root(), Clock::now() + kFar);
  auto [child, cancelChild] = WithDeadline(parent, Clock::now() + kFar);
  cancelChild();
  EXPECT_EQ(reason(child), "context canceled");
  EXPECT_EQ(parent->Err(), nullptr);
}

TEST(DerivedDeadlineContext, EndsAtTheParentsEarlierDeadline) {
  auto [parent, cancelParent] = WithDeadline(Root(), Clock::now() + 30ms);
  auto [child, cancelChild] = WithDeadline(parent, Clock::now() + kFar);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  EXPECT_TRUE(child->Done().WaitFor(kWakeLimit));
  // Comes after the inherited deadline has ended the child, so it must not change the reason.
  cancelChild();
  EXPECT_EQ(reason(child), "context deadline exceeded");
}

// A context of an outside implementation that a test ends by hand.
class handMadeContext final : public Context, public Signal {
 public:
  std::pair<Instant, bool> Deadline() const override { return {Instant(), false}; }
  const Signal& Done() const override { return *this; }
  errors::Error Err() const override { return ended ? Canceled() : nullptr; }
  std::shared_ptr<const void> Value(const void*) const override { return nullptr; }
  bool Fired() const override { return ended; }
  void Wait() const override {}
  // Ignores the time allowed and answers at once with the present state, so nobody can sleep on
  // this signal.
  bool WaitFor(std::chrono::nanoseconds) const override { return ended; }
  // Atomic because the test sets it while the waiter's thread may be reading it.
  std::atomic<bool> ended{false};
};

TEST(DerivedDeadlineContext, NoticesTheEndOfAnOutsideParent) {
  auto parent = std::make_shared<handMadeContext>();
  auto [child, cancel] = WithDeadline(parent, Clock::now() + kFar);
  EXPECT_EQ(child->Err(), nullptr);
  std::atomic<bool> woke{false};
  std::thread waiter([&, ctx = child] { woke = ctx->Done().WaitFor(kWakeLimit); });
  // A plain store that notifies nobody: the waiter can wake early only if the child asks its
  // parent again while it waits.
  parent->ended = true;
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(reason(child), "context canceled");
}

}  // namespace
}  // namespace cloudfunction::functioncontext
