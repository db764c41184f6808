// The invocation context: the deadline, the end of the invocation and
// attached values, as handlers see them.
//
// Contexts form a chain: the root (never ends), a deadline context over it
// (ends at its deadline or when cancelled), and a value context over that
// (holds one key and value and passes the rest on). Handlers hold a context
// by ContextPtr, so one kept past its invocation stays valid (and ended).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "errors/error.h"

namespace functioncontext {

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

}  // namespace functioncontext
