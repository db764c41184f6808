// RpcServer: the table of services and their methods, and the accept loop.
//
// Start-up registers the one service object and then calls Accept on the
// process-wide server for the rest of the process; every accepted
// connection is served by an RpcConnection (connection.h). The table is
// filled before the first connection and only read afterwards, by every
// connection at the same time, without a lock.
//
// A service type names its methods through ServiceMethods<S>: by default
// its static Methods(), a tuple of rpc::method<&S::Op>("Name"). An
// operation has the form
//   errors::Error (S::*)(const Arg&, Reply&) const
// and its argument and reply are records that travel on the wire.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/type_name.h"
#include "cloudfunction/rpc/connection.h"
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

// One call of an operation, with its records: the argument read before the
// call runs, the reply made fresh when it runs.
template <auto Op>
class TypedCall final : public Call {
  using Traits = OperationOf<decltype(Op)>;

 public:
  explicit TypedCall(const void* service)
      : service_(static_cast<const typename Traits::Service*>(service)) {}
  typename Traits::Arg arg{};

  // An error with a text is the reply's error (with the empty body); an
  // error without one counts as success.
  void Run(ReplyTo& to) override {
    typename Traits::Reply reply{};
    if (errors::Error err = (service_->*Op)(arg, reply)) {
      std::string text = err->Error();
      if (!text.empty()) {
        static const EmptyRecord empty{};
        to.Reply(text, schema::Of<EmptyRecord>(), &empty);
        return;
      }
    }
    to.Reply({}, schema::Of<typename Traits::Reply>(), &reply);
  }

 private:
  const typename Traits::Service* service_;
};

// The method entry of one operation: reads the argument into a fresh call.
template <auto Op>
class TypedMethod final : public MethodEntry {
 public:
  std::unique_ptr<Call> Read(WireDecoder& decoder, const void* service,
                             std::string& error) const override {
    auto call = std::make_unique<TypedCall<Op>>(service);
    if (errors::Error err = decoder.Decode(call->arg)) {
      error = err->Error();
      return nullptr;
    }
    return call;
  }
};

}  // namespace serverdetail

class RpcServer {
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
          (entry.methods.emplace(std::string(each.name), makeMethod(each)), ...);
        },
        ServiceMethods<S>::List());
    services_.emplace(std::move(name), std::move(entry));
    return nullptr;
  }

  // Accepts connections, each served by an RpcConnection on the pool, until
  // accepting fails for good: then writes the log line "rpc.Serve: accept:"
  // and the failure's text, and returns. A shortage of descriptors, buffers
  // or memory is not for good: it is logged once, and accepting is tried
  // again after a pause that grows while the shortage lasts, the open
  // connections served meanwhile.
  void Accept(const TcpListener& listener, CallPool& pool = CallPool::Default()) const;

  // Finds the method that ServiceMethod names. On failure returns null and
  // sets `error` to the text of the reply.
  const MethodEntry* Lookup(std::string_view serviceMethod, const void*& service,
                            std::string& error) const;

 private:
  struct Service {
    std::shared_ptr<const void> object;
    std::map<std::string, std::unique_ptr<const MethodEntry>, std::less<>> methods;
  };

  template <auto Op>
  static std::unique_ptr<const MethodEntry> makeMethod(Method<Op>) {
    return std::make_unique<const serverdetail::TypedMethod<Op>>();
  }

  std::map<std::string, Service, std::less<>> services_;
};

// The server of the process, created empty before main runs.
RpcServer& DefaultServer();

}  // namespace cloudfunction::rpc
