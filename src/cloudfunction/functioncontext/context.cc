#include "cloudfunction/functioncontext/context.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "cloudfunction/functioncontext/function_context.h"
#include "cloudfunction/record/reuse.h"

namespace cloudfunction::functioncontext {
namespace {

using Steady = std::chrono::steady_clock;
using SteadyTime = Steady::time_point;
using std::chrono::nanoseconds;

// Instants and steady times are added and subtracted as nanosecond counts,
// clamped instead of wrapping, so a deadline centuries away (or before the
// epoch) still orders correctly.
static_assert(std::is_same_v<Clock::duration, nanoseconds>);
static_assert(std::is_same_v<Steady::duration, nanoseconds>);

int64_t addClamped(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

int64_t subClamped(int64_t a, int64_t b) {
  int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return difference;
}

SteadyTime steadyAfter(SteadyTime from, nanoseconds span) {
  return SteadyTime(nanoseconds(addClamped(from.time_since_epoch().count(), span.count())));
}

// How often a wait re-reads a parent context of an outside implementation,
// whose end cannot be waited on directly.
constexpr nanoseconds kForeignPoll = std::chrono::milliseconds(10);

class neverSignal final : public Signal {
 public:
  bool Fired() const override { return false; }
  void Wait() const override {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait(lock, [] { return false; });
  }
  bool WaitFor(nanoseconds limit) const override {
    if (limit > nanoseconds::zero()) std::this_thread::sleep_for(limit);
    return false;
  }
};

class rootContext final : public Context {
 public:
  std::pair<Instant, bool> Deadline() const override { return {Instant(), false}; }
  const Signal& Done() const override {
    static const neverSignal* never = new neverSignal();
    return *never;
  }
  errors::Error Err() const override { return nullptr; }
  std::shared_ptr<const void> Value(const void*) const override { return nullptr; }
};

class valueContext final : public Context {
 public:
  valueContext(ContextPtr parent, const void* key, std::shared_ptr<const void> value)
      : owner_(std::move(parent)), parent_(owner_.get()), key_(key), value_(std::move(value)) {}
  // Over a parent that lives as long as this context (in the same block),
  // holding a value of that block: given out as a share of `block`, which
  // is set for each use.
  valueContext(const Context& parent, const void* key, const void* value)
      : parent_(&parent), key_(key), inBlock_(value) {}

  std::pair<Instant, bool> Deadline() const override { return parent_->Deadline(); }
  const Signal& Done() const override { return parent_->Done(); }
  errors::Error Err() const override { return parent_->Err(); }
  std::shared_ptr<const void> Value(const void* key) const override {
    if (key != key_) return parent_->Value(key);
    if (inBlock_ == nullptr) return value_;
    std::shared_ptr<const void> block = block_.lock();
    return block ? std::shared_ptr<const void>(std::move(block), inBlock_) : nullptr;
  }

  const Context* parent() const { return parent_; }
  void setBlock(std::weak_ptr<const void> block) { block_ = std::move(block); }

 private:
  const ContextPtr owner_;  // empty for a parent in the same block
  const Context* const parent_;
  const void* const key_;
  const std::shared_ptr<const void> value_;
  const void* const inBlock_ = nullptr;
  std::weak_ptr<const void> block_;
};

// Ends at its expiry (decided lazily against the steady clock), by its
// cancel operation, or when an ancestor ends. An ancestor that is a
// deadline context of this file ends its descendants itself when it is
// cancelled; their expiry never lies after its own, so its deadline needs
// no notice. The reason is recorded once and never changes.
class deadlineContext final : public Context, public Signal {
 public:
  deadlineContext(ContextPtr parent, Instant deadline)
      : owner_(std::move(parent)), parent_(owner_.get()) {
    findAncestor();
    begin(deadline);
  }
  // Over the root, to be begun (and begun again after it has ended, once
  // nothing holds it) with setDeadline.
  deadlineContext() : parent_(Root().get()) {}

  ~deadlineContext() override { unregister(); }

  deadlineContext(const deadlineContext&) = delete;
  deadlineContext& operator=(const deadlineContext&) = delete;

  // Sets the deadline (no later than any above) and the expiry, with no
  // reason unless it has passed: all of begin for a context over the root,
  // which nothing above can end.
  void setDeadline(Instant deadline) {
    deadline_ = deadline;
    const SteadyTime steadyNow = Steady::now();
    const int64_t remaining =
        subClamped(deadline_.time_since_epoch().count(), Clock::now().time_since_epoch().count());
    if (remaining <= 0) {
      expiry_ = steadyNow;
      reason_ = DeadlineExceeded();
    } else {
      expiry_ = steadyAfter(steadyNow, nanoseconds(remaining));
      reason_ = nullptr;
    }
  }

  // setDeadline with the parent's deadline if earlier, then the reason of an
  // ended ancestor, or a place among its descendants.
  void begin(Instant deadline) {
    auto [parentDeadline, parentHasDeadline] = parent_->Deadline();
    setDeadline(parentHasDeadline && parentDeadline < deadline ? parentDeadline : deadline);
    if (ancestor_ != nullptr) {
      expiry_ = std::min(expiry_, ancestor_->expiry_);
      std::lock_guard guard(ancestor_->mutex_);
      if (const errors::Error& above = ancestor_->reasonLocked()) {
        if (!reason_) reason_ = above;
      } else if (!reason_) {
        self_ = ancestor_->children_.insert(ancestor_->children_.end(), this);
        registered_ = true;
      }
    } else if (foreign_ != nullptr && !reason_) {
      reason_ = foreign_->Err();
    }
  }

  std::pair<Instant, bool> Deadline() const override { return {deadline_, true}; }
  const Signal& Done() const override { return *this; }
  errors::Error Err() const override {
    std::lock_guard guard(mutex_);
    return reasonLocked();
  }
  std::shared_ptr<const void> Value(const void* key) const override { return parent_->Value(key); }

  bool Fired() const override { return Err() != nullptr; }
  void Wait() const override { waitUntil(SteadyTime::max()); }
  bool WaitFor(nanoseconds limit) const override {
    return waitUntil(steadyAfter(Steady::now(), limit));
  }

  // The cancel operation.
  void cancel() const {
    {
      std::lock_guard guard(mutex_);
      if (!reasonLocked()) end(Canceled());
    }
    unregister();
  }

 private:
  // The nearest context above that can end: a deadline context of this
  // file, an outside implementation, or none when the chain reaches the root.
  void findAncestor() {
    const Context* above = parent_;
    for (;;) {
      if (const auto* value = dynamic_cast<const valueContext*>(above)) {
        above = value->parent();
      } else if (const auto* deadline = dynamic_cast<const deadlineContext*>(above)) {
        ancestor_ = deadline;
        return;
      } else if (dynamic_cast<const rootContext*>(above) != nullptr) {
        return;
      } else {
        foreign_ = above;
        return;
      }
    }
  }

  // The reason, recording "deadline exceeded" once the expiry has passed
  // (so a later cancel does not replace it). Needs mutex_.
  const errors::Error& reasonLocked() const {
    if (!reason_) {
      if (Steady::now() >= expiry_) {
        reason_ = DeadlineExceeded();
      } else if (foreign_ != nullptr) {
        if (errors::Error above = foreign_->Err()) reason_ = std::move(above);
      }
    }
    return reason_;
  }

  // Ends this context and its registered descendants. Needs mutex_; locks
  // go from ancestor to descendant only.
  void end(const errors::Error& reason) const {
    reason_ = reason;
    if (waiters_ > 0) wake_.notify_all();
    for (const deadlineContext* child : children_) {
      child->registered_ = false;  // guarded by our mutex_
      std::lock_guard guard(child->mutex_);
      if (!child->reasonLocked()) child->end(reason);
    }
    children_.clear();
  }

  void unregister() const {
    if (ancestor_ == nullptr) return;
    std::lock_guard guard(ancestor_->mutex_);
    if (registered_) {
      ancestor_->children_.erase(self_);
      registered_ = false;
    }
  }

  bool waitUntil(SteadyTime limit) const {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (reasonLocked()) return true;
      const SteadyTime now = Steady::now();
      if (now >= limit) return false;
      SteadyTime until = std::min(limit, expiry_);
      if (foreign_ != nullptr) until = std::min(until, steadyAfter(now, kForeignPoll));
      ++waiters_;
      if (until == SteadyTime::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, until);
      }
      --waiters_;
    }
  }

  const ContextPtr owner_;  // empty for the root, which is never destroyed
  const Context* const parent_;
  const deadlineContext* ancestor_ = nullptr;  // kept alive through owner_
  const Context* foreign_ = nullptr;           // kept alive through owner_
  Instant deadline_;
  SteadyTime expiry_;

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  mutable int waiters_ = 0;                                   // in wake_'s waits; guarded by mutex_
  mutable errors::Error reason_;                              // guarded by mutex_
  mutable std::list<const deadlineContext*> children_;        // guarded by mutex_
  mutable std::list<const deadlineContext*>::iterator self_;  // guarded by ancestor_->mutex_
  mutable bool registered_ = false;                           // guarded by ancestor_->mutex_
};

// Storage for one object of `Size` bytes, the unit ThreadKept keeps for
// the allocator below.
template <std::size_t Size>
struct alignas(std::max_align_t) chunk {
  unsigned char bytes[Size];
};

// Allocates single objects (a shared pointer's control block) from the
// chunks this thread keeps, and keeps them again when they are freed.
template <class T>
struct keptAllocator {
  using value_type = T;
  using Kept = record::ThreadKept<chunk<sizeof(T)>, 2>;

  keptAllocator() = default;
  template <class U>
  keptAllocator(const keptAllocator<U>&) {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n != 1) return std::allocator<T>().allocate(n);
    chunk<sizeof(T)>* kept = Kept::Take();
    return reinterpret_cast<T*>(kept != nullptr ? kept : new chunk<sizeof(T)>);
  }
  void deallocate(T* p, std::size_t n) {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    auto* storage = reinterpret_cast<chunk<sizeof(T)>*>(p);
    if (!Kept::Keep(storage)) delete storage;
  }
  template <class U>
  bool operator==(const keptAllocator<U>&) const {
    return true;
  }
};

}  // namespace

// The block of an InvocationContext: its three contexts, the value
// context's value inside it.
struct InvocationContext::Block {
  explicit Block(const void* key) : value(deadline, key, &facts) {}

  // Gives it back for reuse once no context of it is held, kept by this
  // thread if it keeps few. The texts and numbers of the facts are all set
  // again before the next use, so they are only kept from holding large
  // storage; the client context and the environment are set back only
  // when they were filled.
  static void recycle(const Block* block) {
    auto* own = const_cast<Block*>(block);
    FunctionContext& facts = own->facts;
    // The texts one by one: the whole record's walk would go through the
    // client context too, which only a filled one needs (100 instructions
    // a call).
    record::LetGoOfLarge(facts.RequestID);
    record::LetGoOfLarge(facts.InvokedFunctionUnique);
    record::LetGoOfLarge(facts.Namespace);
    record::LetGoOfLarge(facts.FunctionName);
    record::LetGoOfLarge(facts.FunctionVersion);
    if (own->extrasFilled) {
      record::Reset(facts.ClientContext);
      facts.Environment.reset();
      own->extrasFilled = false;
    }
    own->value.setBlock({});
    if (!Kept::Keep(own)) delete own;
  }
  using Kept = record::ThreadKept<Block, 2>;

  deadlineContext deadline;
  valueContext value;
  FunctionContext facts;
  bool extrasFilled = false;  // facts.ClientContext and Environment may not be fresh
};

InvocationContext::InvocationContext(Instant deadline, const void* key) {
  Block* block = Block::Kept::Take();
  if (block == nullptr) block = new Block(key);
  std::shared_ptr<const Block> whole(block, &Block::recycle, keptAllocator<Block>());
  block->deadline.setDeadline(deadline);
  block->value.setBlock(whole);
  block_ = block;
  facts_ = &block->facts;
  context_ = ContextPtr(std::move(whole), &block->value);
}

void InvocationContext::FillingExtras() { block_->extrasFilled = true; }

// Cancelled even when nothing else seems to hold it: a weak pointer that a
// handler made of its Context can be locked at any moment up to the last
// share's release, and what it gives must have ended.
InvocationContext::~InvocationContext() { block_->deadline.cancel(); }

const errors::Error& Canceled() {
  static const errors::Error* reason = new errors::Error(errors::New("context canceled"));
  return *reason;
}

const errors::Error& DeadlineExceeded() {
  static const errors::Error* reason = new errors::Error(errors::New("context deadline exceeded"));
  return *reason;
}

const ContextPtr& Root() {
  // Never destroyed: contexts may still be in use while the process exits.
  static const ContextPtr* root = new ContextPtr(std::make_shared<const rootContext>());
  return *root;
}

std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Instant deadline) {
  if (!parent) parent = Root();
  auto context = std::make_shared<const deadlineContext>(std::move(parent), deadline);
  CancelFunc cancel = [context] { context->cancel(); };
  return {std::move(context), std::move(cancel)};
}

ContextPtr WithDeadlineOnly(ContextPtr parent, Instant deadline) {
  if (!parent) parent = Root();
  return std::make_shared<const deadlineContext>(std::move(parent), deadline);
}

void CancelDeadline(const Context& ctx) {
  if (const auto* deadline = dynamic_cast<const deadlineContext*>(&ctx)) deadline->cancel();
}

ContextPtr WithValue(ContextPtr parent, const void* key, std::shared_ptr<const void> value) {
  if (!parent) parent = Root();
  return std::make_shared<const valueContext>(std::move(parent), key, std::move(value));
}

}  // namespace cloudfunction::functioncontext
