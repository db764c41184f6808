// The invocation context: the deadline, the end of the invocation and
// attached values, as handlers see them.
//
// Contexts form a chain: the root (never ends), a deadline context over it
// (ends at its deadline or when cancelled), and a value context over that
// (holds one key and value and passes the rest on). Handlers hold a context
// by ContextPtr, so one kept past its invocation stays valid (and ended).
//
// Invoke derives one deadline context and one value context per
// invocation; handlers may derive more from what they receive. A deadline
// context runs no timer and no thread: it keeps its expiry on the steady
// clock and decides whether it has ended when asked, so wall-clock changes
// after it is made do not move its end, and a context costs O(1).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "cloudfunction/errors/error.h"

namespace cloudfunction::functioncontext {

using Clock = std::chrono::system_clock;
using Instant = Clock::time_point;

// Fires once, when its context ends, and stays fired. A context that never
// ends has a signal that never fires.
class Signal {
 public:
  virtual ~Signal() = default;
  virtual bool Fired() const = 0;
  // Waits until the signal fires.
  virtual void Wait() const = 0;
  // Waits at most `limit`; returns whether the signal has fired.
  virtual bool WaitFor(std::chrono::nanoseconds limit) const = 0;
};

class Context {
 public:
  virtual ~Context() = default;
  // The instant at which the context ends by itself, and whether it has one.
  virtual std::pair<Instant, bool> Deadline() const = 0;
  virtual const Signal& Done() const = 0;
  // None while the context lives; after it has ended, the reason.
  virtual errors::Error Err() const = 0;
  // The value attached under `key` by the nearest value context, or null.
  // Keys compare by identity.
  virtual std::shared_ptr<const void> Value(const void* key) const = 0;
};

using ContextPtr = std::shared_ptr<const Context>;

// Ends a deadline context with "context canceled" unless it has ended
// already. Safe to call any number of times, from any thread.
using CancelFunc = std::function<void()>;

// The reasons Err gives, one shared value each so callers may compare.
const errors::Error& Canceled();          // "context canceled"
const errors::Error& DeadlineExceeded();  // "context deadline exceeded"

// The root context: never ends, has no deadline, holds no values.
const ContextPtr& Root();

// A context that ends at `deadline`, when the returned cancel operation
// runs, or when `parent` ends (with the parent's reason), whichever comes
// first. The remaining time is measured against the wall clock once, here.
// A deadline that has passed already gives a context that has ended with
// "context deadline exceeded". Deadline() reports the earlier of `deadline`
// and the parent's deadline.
std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Instant deadline);
// The same context without a cancel operation (which costs an allocation of
// its own), for a caller that holds the context until it cancels it with
// CancelDeadline: the runtime, once per invocation.
ContextPtr WithDeadlineOnly(ContextPtr parent, Instant deadline);
// Ends a context made by WithDeadline or WithDeadlineOnly as its cancel
// operation does; a context of any other kind is left as it is.
void CancelDeadline(const Context& ctx);

// A context that holds `value` under `key` and passes Deadline, Done and
// Err on to `parent` unchanged.
ContextPtr WithValue(ContextPtr parent, const void* key, std::shared_ptr<const void> value);

}  // namespace cloudfunction::functioncontext
