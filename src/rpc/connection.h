// RpcConnection: one accepted connection, read and answered.
//
// The reading loop takes a Request header, finds the method, reads the
// argument into a fresh record and starts the call; it never waits for a
// call. Reading and calls share threads from the call pool: the thread
// that has read a call hands the reading on to another pool thread and runs
// the call itself, so the call starts without a thread switch and the next
// request is read at the same time. Responses go out in order of
// completion, each header with its body under the sending lock, one flush
// per response. When the input ends the connection waits for every call
// in flight to answer, then closes.
//
// RpcServer::Accept creates one per accepted socket; method entries
// (server.h) use decoder(), BeginCall, EndCall and WriteResponse.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "rpc/buffered_stream.h"
#include "rpc/call_pool.h"
#include "rpc/header.h"
#include "rpc/wire_decoder.h"
#include "rpc/wire_encoder.h"
#include "rpc/wire_format.h"

namespace rpc {

class RpcConnection;
class RpcServer;

// A method of a service, with its argument and reply types erased.
class MethodEntry {
 public:
  virtual ~MethodEntry() = default;
  // Reads the call's argument. When it cannot be read, writes the error
  // response and returns false: the caller goes on reading. Otherwise
  // starts the call with BeginCall, runs it, writes its response, ends it
  // with EndCall and returns true: the reading has moved to another thread.
  virtual bool Dispatch(RpcConnection& conn, const void* service, Request& header) const = 0;
};

class RpcConnection final : public PoolTask {
 public:
  // Takes ownership of the connected socket. `maxBody` bounds the reply
  // messages (only tests lower it).
  RpcConnection(const RpcServer& server, int fd, CallPool& pool = CallPool::Default(),
                uint64_t maxBody = kMaxMessageBody);
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;
  ~RpcConnection();

  // Serves until the input ends and every call has answered, then closes
  // the socket. Parts of the work run on pool threads; Serve returns when
  // all of it is done.
  void Serve();

  // Serves the socket on pool threads; the connection deletes itself once
  // closed.
  static void Spawn(const RpcServer& server, int fd);

  // For method entries, on the thread that holds the reading.
  WireDecoder& decoder() { return decoder_; }
  // Counts a call in flight and hands the reading to a pool thread.
  void BeginCall();
  // The call has answered; after this it touches nothing of the connection.
  void EndCall();

  // Writes a Response (ServiceMethod moved out of `header`, Seq copied,
  // Error `error`) and the body, then flushes, all under the sending lock.
  // A failed write is kept by the writing side and reported nowhere; an
  // encoding failure of the value itself is logged and closes the
  // connection.
  template <record::Record Body>
  void WriteResponse(Request& header, std::string_view error, const Body& body) {
    Response response;
    response.ServiceMethod = std::move(header.ServiceMethod);
    response.Seq = header.Seq;
    response.Error = error;
    std::lock_guard lock(sendMu_);
    if (errors::Error err = encoder_.Encode(response)) return encodeFailed(err, "response");
    if (errors::Error err = encoder_.Encode(body)) return encodeFailed(err, "body");
    writer_.Flush();
  }

 private:
  void Run() override;  // the reading loop, on a pool thread
  void readLoop();
  void finish();
  void encodeFailed(const errors::Error& err, std::string_view what);

  const RpcServer& server_;
  CallPool& pool_;
  int fd_;
  bool selfOwned_ = false;

  FdSource source_;
  BufferedReader reader_;
  WireDecoder decoder_;

  std::mutex sendMu_;  // held from a response's header to the flush after its body
  SocketSink sink_;
  BufferedWriter writer_;
  WireEncoder encoder_;
  bool shutDown_ = false;  // under sendMu_: closed after an encoding failure

  std::mutex countMu_;
  std::condition_variable drained_;
  int inFlight_ = 0;
  bool draining_ = false;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

}  // namespace rpc
