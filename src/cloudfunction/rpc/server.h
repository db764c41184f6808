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

#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/errors/type_name.h"
#include "cloudfunction/messages/messages.h"
#include "cloudfunction/rpc/connection.h"
#include "cloudfunction/rpc/crash_reply.h"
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

// Runs one operation and writes its response.
template <auto Op>
void runCall(RpcConnection& conn, const void* service, Request& header,
             const typename OperationOf<decltype(Op)>::Arg& arg,
             typename OperationOf<decltype(Op)>::Reply& reply) {
  using Service = typename OperationOf<decltype(Op)>::Service;
  errors::Error err;
  if constexpr (std::is_same_v<typename OperationOf<decltype(Op)>::Reply,
                               messages::InvokeResponse>) {
    // A native fault while the call runs answers it with a crash report.
    CrashReplyScope crashReply(conn.crashReplyStream(), header.ServiceMethod, header.Seq);
    err = (static_cast<const Service*>(service)->*Op)(arg, reply);
  } else {
    err = (static_cast<const Service*>(service)->*Op)(arg, reply);
  }
  if (err) {
    std::string text = err->Error();
    if (!text.empty()) {
      conn.WriteResponse(header, text, EmptyRecord{});
      return;
    }
  }
  conn.WriteResponse(header, {}, reply);
}

// A call started on a pool thread of its own, with its records.
template <auto Op>
class OwnThreadCall final : public PoolTask {
  using Traits = OperationOf<decltype(Op)>;

 public:
  OwnThreadCall(RpcConnection& conn, const void* service, Request& header)
      : conn_(conn), service_(service), header_(std::move(header)) {}
  typename Traits::Arg arg{};
  Request& header() { return header_; }

  void Run() override {
    auto started = std::chrono::steady_clock::now();
    runCall<Op>(conn_, service_, header_, arg, reply_);
    bool quick = std::chrono::steady_clock::now() - started < kQuickCall;
    RpcConnection& conn = conn_;
    delete this;
    conn.EndCall(quick);
  }

 private:
  RpcConnection& conn_;
  const void* service_;
  Request header_;
  typename Traits::Reply reply_{};
};

// Reads a call's argument; false when memory ran out (the connection is
// then closing).
template <class Arg>
bool readArgument(RpcConnection& conn, Arg& arg, errors::Error& err) {
  try {
    err = conn.decoder().Decode(arg);
    return true;
  } catch (const std::bad_alloc&) {
    conn.CloseOutOfMemory();
    return false;
  }
}

// The method entry of one operation: reads its argument into a fresh
// record and runs it, on the reading thread itself (which reads on after
// a quick call) or, after a slow call on this connection, on a pool
// thread of its own.
template <auto Op>
class TypedMethod final : public MethodEntry {
  using Traits = OperationOf<decltype(Op)>;

 public:
  bool Dispatch(RpcConnection& conn, const void* service, Request& header) const override {
    if (conn.CallsOnOwnThreads()) {
      auto call = std::make_unique<OwnThreadCall<Op>>(conn, service, header);
      errors::Error err;
      if (!readArgument(conn, call->arg, err)) return false;
      if (err) {
        conn.WriteResponse(call->header(), err->Error(), EmptyRecord{});
        return false;
      }
      conn.StartCall(call.release());
      return false;
    }
    typename Traits::Arg arg{};
    errors::Error err;
    if (!readArgument(conn, arg, err)) return false;
    if (err) {
      conn.WriteResponse(header, err->Error(), EmptyRecord{});
      return false;
    }
    typename Traits::Reply reply{};
    uint64_t token = conn.BeginInlineCall();
    runCall<Op>(conn, service, header, arg, reply);
    return !conn.EndInlineCall(token);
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

  // Accepts connections until accepting fails for good, serving each on a
  // thread of its own; then writes the log line "rpc.Serve: accept:" and
  // the failure's text, and returns. A shortage of descriptors, buffers or
  // memory is not for good: it is logged at most once a minute, and
  // accepting is tried again after a pause that grows while it lasts, the
  // open connections served meanwhile.
  void Accept(const TcpListener& listener) const;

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
