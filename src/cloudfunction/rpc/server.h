// RpcServer: the table of services and their methods, and accepting.
//
// Start-up registers the one service object and then calls Accept on the
// process-wide server for the rest of the process; every accepted
// connection is served by an RpcConnection (connection.h), handed the
// server as its MethodTable (call.h), which makes the call of each request.
// Nothing here runs calls. The table is filled before the first connection
// and only read afterwards, by every connection at the same time, without a
// lock; beside it, the method last found is kept in an atomic.
//
// A service type names its methods through ServiceMethods<S>: by default
// its static Methods(), a tuple of rpc::method<&S::Op>("Name"). An
// operation has the form
//   errors::Error (S::*)(const Arg&, Reply&) const
// or takes `Arg&&` when it may take from its argument (which is not needed
// after the call); its argument and reply are records that travel on the
// wire.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/type_name.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/record/reuse.h"
#include "cloudfunction/rpc/call.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/rpc/server_socket.h"

namespace cloudfunction::rpc {

// One method of a service: its name on the wire and its operation.
template <auto Op>
struct Method {
  std::string_view name;
};

template <auto Op>
constexpr Method<Op> method(std::string_view name) {
  return Method<Op>{name};
}

// The methods of service type S, as a tuple of Method values.
template <class S>
struct ServiceMethods {
  static constexpr auto List() { return S::Methods(); }
};

namespace serverdetail {

template <class T>
struct OperationOf;
template <class S, class A, class R>
struct OperationOf<errors::Error (S::*)(const A&, R&) const> {
  using Service = S;
  using Arg = A;
  using Reply = R;
};
template <class S, class A, class R>
struct OperationOf<errors::Error (S::*)(A&&, R&) const>
    : OperationOf<errors::Error (S::*)(const A&, R&) const> {};

// One call of an operation, with its argument and reply records. A call
// let go of is kept by the thread that lets go of it (mostly the one that
// reads the next request) for a later call of the same operation, its
// records set back to fresh values but keeping their small storage
// (record/reuse.h): the next request's texts and bytes are read into it
// without an allocation.
template <auto Op>
class TypedCall final : public Call {
  using Traits = OperationOf<decltype(Op)>;

 public:
  // A call kept by this thread, or a new one.
  static std::unique_ptr<Call> Make(const void* service) {
    TypedCall* call = Kept::Take();
    if (call == nullptr) return std::unique_ptr<Call>(new TypedCall(service));
    call->service_ = service;
    return std::unique_ptr<Call>(call);
  }

  errors::Error ReadArgument(wire::WireDecoder& decoder) override { return decoder.Decode(arg_); }

  bool AnswersFaults() const override {
    return std::is_same_v<typename Traits::Reply, messages::InvokeResponse>;
  }

  void Run(Responder& to) override {
    using Service = typename Traits::Service;
    errors::Error err = (static_cast<const Service*>(service_)->*Op)(std::move(arg_), reply_);
    // Let go of the argument before the reply is encoded: a large event is
    // not held while its reply is written.
    record::Reset(arg_);
    argReset_ = true;
    if (err) {
      std::string text = err->Error();
      // An error with an empty text answers like success.
      if (!text.empty()) {
        static const EmptyRecord empty;
        to.Respond(text, wire::schema::Of<EmptyRecord>(), &empty);
        return;
      }
    }
    to.Respond({}, wire::schema::Of<typename Traits::Reply>(), &reply_);
  }

 private:
  static void free(TypedCall* call) { call->Call::Recycle(); }
  using Kept = record::ThreadKept<TypedCall, 2, &TypedCall::free>;

  explicit TypedCall(const void* service) : service_(service) {}

  void Recycle() override {
    if (!argReset_) record::Reset(arg_);
    argReset_ = false;
    record::Reset(reply_);
    if (!Kept::Keep(this)) Call::Recycle();
  }

  const void* service_;
  typename Traits::Arg arg_{};
  typename Traits::Reply reply_{};
  bool argReset_ = false;  // by Run, after the operation
};

template <auto Op>
class TypedMethod final : public MethodEntry {
 public:
  std::unique_ptr<Call> NewCall(const void* service) const override {
    return TypedCall<Op>::Make(service);
  }
};

}  // namespace serverdetail

class RpcServer final : public MethodTable {
 public:
  RpcServer() = default;
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Adds the service under the bare name of its type ("Function") with the
  // methods that ServiceMethods<S> lists. Fails with "rpc: service already
  // defined: NAME" when the name is taken. Writes nothing to the log.
  template <class S>
  errors::Error Register(std::shared_ptr<const S> service) {
    std::string name = errors::getTypeName(*service);
    if (name.empty()) return errors::New("rpc: no service name for type");
    if (services_.find(name) != services_.end())
      return errors::New("rpc: service already defined: " + name);
    Service entry;
    entry.object = service;
    std::apply(
        [&](const auto&... each) {
          (entry.methods.emplace(std::string(each.name), Named{name + '.' + std::string(each.name),
                                                               makeMethod(each), service.get()}),
           ...);
        },
        ServiceMethods<S>::List());
    services_.emplace(std::move(name), std::move(entry));
    return nullptr;
  }

  // Accepts connections until accepting fails for good, handing each to the
  // call pool; then writes the log line "rpc.Serve: accept:" and
  // the failure's text, and returns. A shortage of descriptors, buffers or
  // memory is not for good: it is logged at most once a minute, and
  // accepting is tried again after a pause that grows while it lasts, the
  // open connections served meanwhile. The listening socket is watched by
  // the pool (made non-blocking): connections are accepted by whichever
  // pool thread is woken for them, so there is no accept loop of its own.
  // The calling thread serves as the pool's first thread until no event is
  // ready (CallPool::ServeWhileReady), then waits for the end.
  void Accept(const TcpListener& listener) const;

  // A call of the method that ServiceMethod names. On failure returns null
  // and sets `error` to the text of the reply.
  std::unique_ptr<Call> NewCall(std::string_view serviceMethod, std::string& error) const override;

 private:
  // A method with the name that calls give it ("Service.Method") and the
  // object of its service.
  struct Named {
    std::string serviceMethod;
    std::unique_ptr<const MethodEntry> entry;
    const void* service;
  };
  struct Service {
    std::shared_ptr<const void> object;
    std::map<std::string, Named, std::less<>> methods;
  };

  // The method `serviceMethod` names, found in the table; null when none
  // is, with `error` set.
  const Named* find(std::string_view serviceMethod, std::string& error) const;

  template <auto Op>
  static std::unique_ptr<const MethodEntry> makeMethod(Method<Op> /*each*/) {
    return std::make_unique<const serverdetail::TypedMethod<Op>>();
  }

  std::map<std::string, Service, std::less<>> services_;
  // The method that the last lookup found; its serviceMethod is the name
  // that found it. A call mostly names the same method as the one before
  // it, and what a name finds never changes once found (Register adds
  // services and never changes one), so a call of that name takes it
  // without a lookup.
  mutable std::atomic<const Named*> lastFound_{nullptr};
};

// The server of the process, created empty before main runs.
RpcServer& DefaultServer();

}  // namespace cloudfunction::rpc
