// The service object that the RPC layer dispatches to, and the interface
// through which the runtime calls the function's code.
//
// The RPC layer calls Function::Ping and Function::Invoke, each call on a
// thread of its own, with a fresh reply record. Invoke turns a request into
// the invocation Context and FunctionContext, writes the invocation's
// environment into the process, calls the Handler and fills the reply with
// its payload, a failure report or a crash report. It never fails towards
// the RPC layer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/type_name.h"
#include "cloudfunction/functioncontext/context.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/record/record.h"

namespace cloudfunction {

// The runtime's view of the function's code. Several invocations may call
// Invoke at the same time.
class Handler {
 public:
  virtual ~Handler() = default;
  // Returns the reply payload, or an error (and no payload).
  virtual std::pair<record::Bytes, errors::Error> Invoke(const functioncontext::ContextPtr& ctx,
                                                         const record::Bytes& payload) const = 0;
  // The same, for a payload that is the handler's to take: it can be let go
  // of once read, so that a large event is not held while the handler
  // runs. By default, Invoke.
  virtual std::pair<record::Bytes, errors::Error> InvokeTaking(
      const functioncontext::ContextPtr& ctx, record::Bytes&& payload) const {
    return Invoke(ctx, payload);
  }
  // The same, with the reply payload written into `reply` (empty, and given
  // with storage kept from an earlier reply) rather than returned, so that
  // a reply's bytes are not allocated afresh for each call. On a failure
  // `reply` is not used. By default, InvokeTaking's payload moved in.
  virtual errors::Error InvokeInto(const functioncontext::ContextPtr& ctx, record::Bytes&& payload,
                                   record::Bytes& reply) const {
    auto [out, err] = InvokeTaking(ctx, std::move(payload));
    if (!err) reply = std::move(out);
    return err;
  }
};

// The service "Function". Made once at start-up; read-only afterwards.
class Function {
 public:
  // `handler` must not be null.
  explicit Function(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  // Leaves the reply empty; touches neither the handler nor the environment.
  errors::Error Ping(const messages::PingRequest& req, messages::PingResponse& response) const;

  // Carries out one invocation. Every outcome travels in `response`; the
  // result is always null. A crash (any exception) leaving the handler, the
  // JSON reading or the building of a report becomes a crash report, the
  // null crash (`throw nullptr`) too, with the Message "<nil>".
  errors::Error Invoke(const messages::InvokeRequest& req,
                       messages::InvokeResponse& response) const;
  // The same for a request that is not needed afterwards: its payload goes
  // to the handler's InvokeInto. The service's "Invoke" method.
  errors::Error Invoke(messages::InvokeRequest&& req, messages::InvokeResponse& response) const;

 private:
  std::shared_ptr<const Handler> handler_;
};

// The type name of a value by the type-name rule: its run-time type's bare
// name, one level of reference followed.
template <class T>
std::string getErrorType(const T& value) {
  return errors::getTypeName(value);
}

// A failure report: the error's message and type name, no stack trace,
// ShouldExit false. `invokeError` must not be null.
std::shared_ptr<messages::InvokeResponse_Error> functionErrorResponse(
    const errors::Error& invokeError);

// The instant `Seconds` seconds plus `Nanos` nanoseconds after the epoch,
// with `Nanos` first carried into [0, 1e9). The clock counts nanoseconds in
// 64 bits (about 292 years either side of 1970): an instant beyond that
// range is clamped to the latest or earliest representable one rather than
// wrapped, so a far deadline stays far and a far past one stays past.
functioncontext::Instant deadlineInstant(const messages::InvokeRequest_Timestamp& deadline);

}  // namespace cloudfunction
