// The seam between the connection and a service's methods.
//
// A connection is handed a MethodTable (the server is one) and asks it for
// a Call for each request; the Call reads its argument and, once the
// argument is read, runs the operation and hands the outcome to a
// Responder. Where and when a call runs is the connection's decision alone
// (connection.h): nothing here knows threads or sockets, so the connection
// depends on this header and never on the server.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/wire/wire_decoder.h"
#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::rpc {

// Where a call's outcome goes: the reply's error text (empty for none) and
// its body, a record of the given type.
class Responder {
 public:
  virtual void Respond(std::string_view error, const wire::schema::Type& type,
                       const void* body) = 0;

 protected:
  ~Responder() = default;
};

class Call {
 public:
  virtual ~Call() = default;
  // A call is let go of with delete (its connection holds it in a
  // unique_ptr); delete hands it to Recycle, so that a kind of call may
  // keep the object for a later request rather than free it.
  static void operator delete(Call* call, std::destroying_delete_t) { call->Recycle(); }
  // Reads the argument. ErrWouldBlock when its bytes have not all arrived
  // (call again once they may have); another failure's text is the reply's
  // error, and the call is not run.
  virtual errors::Error ReadArgument(wire::WireDecoder& decoder) = 0;
  // Runs the operation on its argument and responds, once.
  virtual void Run(Responder& to) = 0;
  // Whether a native fault while the call runs is answered on its
  // connection with a crash report (crash_reply.h): the calls whose reply
  // can carry one.
  virtual bool AnswersFaults() const { return false; }

 protected:
  // Destroys and frees the call, as a plain delete would.
  virtual void Recycle() {
    void* whole = dynamic_cast<void*>(this);
    this->~Call();
    ::operator delete(whole);
  }
};

// A method of a service, with its argument and reply types erased.
class MethodEntry {
 public:
  virtual ~MethodEntry() = default;
  virtual std::unique_ptr<Call> NewCall(const void* service) const = 0;
};

// What a connection needs of the server: the call for each request.
class MethodTable {
 public:
  // A fresh call of the method that `serviceMethod` ("Service.Method")
  // names; null when none does, with `error` set to the reply's text.
  virtual std::unique_ptr<Call> NewCall(std::string_view serviceMethod,
                                        std::string& error) const = 0;

 protected:
  ~MethodTable() = default;
};

}  // namespace cloudfunction::rpc
