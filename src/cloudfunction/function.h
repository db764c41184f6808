// The service object that the RPC layer dispatches to, and the interface
// through which the runtime calls the function's code.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cloudfunction/messages/messages.h"
#include "errors/error.h"
#include "functioncontext/context.h"
#include "record/record.h"

namespace cloudfunction {

// The runtime's view of the function's code. Several invocations may call
// Invoke at the same time.
class Handler {
 public:
  virtual ~Handler() = default;
  // Returns the reply payload, or an error (and no payload).
  virtual std::pair<record::Bytes, errors::Error> Invoke(const functioncontext::ContextPtr& ctx,
                                                         const record::Bytes& payload) const = 0;
};

// Filled in by the function component: class Function with Ping and Invoke,
// functionErrorResponse and getErrorType.

}  // namespace cloudfunction
