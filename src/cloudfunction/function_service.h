// The methods of the service "Function" as the RPC server registers them:
// "Ping" and "Invoke", each with its argument and reply records.
#pragma once

#include <tuple>

#include "cloudfunction/function.h"
#include "rpc/server.h"

template <>
struct rpc::ServiceMethods<cloudfunction::Function> {
  static constexpr auto List() {
    return std::tuple(rpc::method<&cloudfunction::Function::Ping>("Ping"),
                      rpc::method<&cloudfunction::Function::Invoke>("Invoke"));
  }
};
