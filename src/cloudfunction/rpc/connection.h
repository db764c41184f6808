// RpcConnection: one accepted connection, read and answered.
//
// The reading loop takes a Request header, finds the method, reads the
// argument into a fresh record and starts the call; reading never waits
// long for a call. The thread that has read a call runs it itself, so a
// call starts without a thread switch and a quick call costs no wake-up at
// all: once it has answered, the same thread reads on. While the call runs
// the reading is up for grabs: the call watcher (one thread per process)
// looks at every connection each tick (half a millisecond), and when the
// same call is still running one tick later, it hands the reading to a pool
// thread, so requests behind a slow call are read within two ticks. A
// connection whose call had to be taken over starts its next calls on pool
// threads of their own (and keeps reading on the same thread) until a call
// is quick again. Responses go out in order of completion, each header
// with its body under the sending lock, one flush per response. When the
// input ends the connection waits for every call in flight to answer, then
// closes.
//
// RpcServer::Accept creates one per accepted socket; method entries
// (server.h) use decoder(), the call steps below and WriteResponse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/rpc/buffered_stream.h"
#include "cloudfunction/rpc/call_pool.h"
#include "cloudfunction/rpc/crash_reply.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/rpc/wire_decoder.h"
#include "cloudfunction/rpc/wire_encoder.h"
#include "cloudfunction/rpc/wire_format.h"

namespace cloudfunction::rpc {

class RpcConnection;
class RpcServer;

// A call that runs longer than this has its connection's reading handed to
// another thread; one that runs shorter counts as quick.
inline constexpr std::chrono::microseconds kQuickCall{500};

// While one of a connection's responses is being written (or waits to be)
// and this many of its calls are in flight, the connection reads no further
// requests: a peer that sends calls and never takes its answers holds a
// bounded number of threads, and only its own connection stalls. Calls
// that run long while answers flow do not hold reading back.
inline constexpr int kMaxCallsWhileWriting = 32;

// A method of a service, with its argument and reply types erased.
class MethodEntry {
 public:
  virtual ~MethodEntry() = default;
  // Reads the call's argument and starts the call. When the argument cannot
  // be read, writes the error response. Returns true when the reading has
  // moved to another thread (the caller stops reading), false when the
  // caller reads on.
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
  // Before the first connection: starts one idle pool thread, so that the
  // first connection's reading waits for no thread to be created.
  static void PrepareServing();

  // For method entries, on the thread that holds the reading.
  WireDecoder& decoder() { return decoder_; }
  // What a call's crash answer writes with (crash_reply.h).
  CrashReplyStream crashReplyStream() { return {fd_, sendMu_, encoder_}; }
  // After an allocation failure while reading this peer's input: logs it
  // and shuts the socket down, so that only this connection ends.
  void CloseOutOfMemory();

  // A call run by the reading thread: BeginInlineCall counts it and puts
  // the reading up for grabs; EndInlineCall, after its response and with
  // the token that BeginInlineCall gave, takes the reading back and returns
  // true, or returns false when the watcher has handed it on (the call has
  // ended, and the caller touches nothing of the connection any more).
  uint64_t BeginInlineCall();
  bool EndInlineCall(uint64_t token);
  // Whether calls should start on pool threads of their own, because a
  // recent call on this connection ran long.
  bool CallsOnOwnThreads() const { return slowCalls_.load(std::memory_order_relaxed); }
  // Counts a call in flight and runs `call` on a pool thread; the call ends
  // with EndCall(quick), quick telling whether it ran shorter than a tick.
  void StartCall(PoolTask* call);
  // The call has answered; after this it touches nothing of the connection.
  void EndCall(bool quick = true);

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
    PendingResponse pending(*this);
    std::lock_guard lock(sendMu_);
    if (errors::Error err = encoder_.Encode(response)) return encodeFailed(err, "response");
    if (errors::Error err = encoder_.Encode(body)) return encodeFailed(err, "body");
    // A failure of the socket is kept by the writer; the reading side sees
    // the connection end.
    static_cast<void>(writer_.Flush());
  }

 private:
  friend class CallWatcher;
  void Run() override;  // the reading loop, on a pool thread
  void readLoop();
  void finish();
  void encodeFailed(const errors::Error& err, std::string_view what);
  // Under sendMu_: ends both directions of the socket, once.
  void shutDownOnce();

  // Counts a response from the moment it waits for the sending lock until
  // it has been written (or has failed).
  class PendingResponse {
   public:
    explicit PendingResponse(RpcConnection& conn) : conn_(conn) {
      conn_.pending_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~PendingResponse() { conn_.responseDone(); }
    PendingResponse(const PendingResponse&) = delete;
    PendingResponse& operator=(const PendingResponse&) = delete;

   private:
    RpcConnection& conn_;
  };
  void responseDone();
  // On the reading thread, before each request: waits while a response
  // waits to be written and kMaxCallsWhileWriting calls are in flight.
  void waitForRoom();
  void wakeReader();

  // Who holds the reading: the reading thread, or nobody while that thread
  // runs a call (the watcher may then take it), or the watcher. The low two
  // bits of reading_ hold the state, the rest counts the inline calls, so
  // that a thread whose call was taken over can never mistake a later
  // call's state for its own.
  enum ReadingState : uint64_t { kReading = 0, kInCall = 1, kTakenOver = 2, kStateBits = 3 };
  std::atomic<uint64_t> reading_{kReading};
  uint64_t watched_ = 0;  // the watcher's last look at reading_
  std::atomic<bool> slowCalls_{false};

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
  bool shutDown_ = false;  // under sendMu_: shut down (encoding or memory failure)

  std::atomic<int> pending_{0};  // responses waiting to be written
  std::atomic<int> calls_{0};    // inFlight_, for waitForRoom to read without countMu_
  std::atomic<bool> readerWaits_{false};
  std::mutex roomMu_;
  std::condition_variable room_;

  std::mutex countMu_;
  std::condition_variable drained_;
  int inFlight_ = 0;
  bool draining_ = false;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

}  // namespace cloudfunction::rpc
