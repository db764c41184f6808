// The methods of the service "Function" as the RPC server registers them:
// "Ping" and "Invoke", each with its argument and reply records.
#pragma once

#include <tuple>

#include "cloudfunction/function.h"
#include "cloudfunction/rpc/server.h"

template <>
struct cloudfunction::rpc::ServiceMethods<cloudfunction::Function> {
  static constexpr auto List() {
    // Invoke for a request that the call owns: the handler takes its payload.
    constexpr auto invoke = static_cast<errors::Error (Function::*)(
        messages::InvokeRequest&&, messages::InvokeResponse&) const>(&Function::Invoke);
    return std::tuple(method<&Function::Ping>("Ping"), method<invoke>("Invoke"));
  }
};
