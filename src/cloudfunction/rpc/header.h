// The header records of the RPC protocol and the empty record.
//
// Every call travels as a Request followed by its argument; every answer as
// a Response followed by its body, which is the empty record when the
// Response carries an error text. The connection code reads Requests and
// writes Responses through WireDecoder and WireEncoder; the host side does
// the opposite with the same records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloudfunction/record/record.h"

namespace cloudfunction::rpc {

struct Request {
  std::string ServiceMethod;  // service name, ".", method name
  uint64_t Seq = 0;           // chosen by the caller, echoed in the Response

  static constexpr auto Fields() {
    return record::fields(record::field("ServiceMethod", &Request::ServiceMethod),
                          record::field("Seq", &Request::Seq));
  }
};

struct Response {
  std::string ServiceMethod;  // copied from the Request
  uint64_t Seq = 0;           // copied from the Request
  std::string Error;          // empty on success

  static constexpr auto Fields() {
    return record::fields(record::field("ServiceMethod", &Response::ServiceMethod),
                          record::field("Seq", &Response::Seq),
                          record::field("Error", &Response::Error));
  }
};

// The body of every Response whose Error is not empty: a record type of its
// own with no fields, whose definition carries the empty name.
struct EmptyRecord {
  static constexpr std::string_view kWireName = "";
  static constexpr auto Fields() { return record::fields(); }
};

}  // namespace cloudfunction::rpc
