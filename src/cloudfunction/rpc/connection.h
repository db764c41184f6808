// RpcConnection: one accepted connection, read and answered. It alone
// decides where each call runs.
//
// An idle connection holds no thread: its socket waits in the call pool's
// readiness set. The pool thread that learns it is readable takes the
// reading, reads one Request and its argument (the method entry turns them
// into a ready Call), and then, before running the call itself, passes the
// reading on: when more bytes are already buffered, another pool thread
// is handed the reading at once; otherwise the socket is armed again, so
// whichever thread waits takes the next request the moment it arrives.
// The call then runs on the thread that read it, with no thread switch,
// and its response is written on that thread too.
//
// Responses go out in order of completion, each header with its body,
// under the sending lock. Writing never blocks a thread: what the socket
// does not take at once is queued, and the pool writes it when the socket
// can take more. At most kMaxCallsPerConnection calls of a connection run
// at once. While more than kMaxUnwrittenBytes of responses wait to
// be written, the connection reads no further requests; so a peer that
// never reads holds bounded memory and no thread, and a host that sends a
// large batch before reading anything is served all the same. When the
// input ends, the connection waits for every call to answer and every
// response to be written (or to fail), then closes.
//
// RpcServer::Accept makes one per accepted socket (Spawn); tests and the
// fuzz target serve one in place (Serve).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/rpc/buffered_stream.h"
#include "cloudfunction/rpc/call_pool.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/rpc/mutex.h"
#include "cloudfunction/rpc/wire_decoder.h"
#include "cloudfunction/rpc/wire_encoder.h"
#include "cloudfunction/rpc/wire_format.h"
#include "cloudfunction/rpc/wire_schema.h"

namespace cloudfunction::rpc {

class RpcServer;

// Unwritten response bytes beyond which a connection stops reading.
inline constexpr std::size_t kMaxUnwrittenBytes = std::size_t{64} << 20;
// Calls of one connection that run at once, at most: with this many
// running, the next request is read when one of them has answered. It
// bounds the threads one connection can hold, however fast it sends.
inline constexpr int kMaxCallsPerConnection = 128;

// Where a call's outcome goes: the error text, or the reply record.
class ReplyTo {
 public:
  virtual void Reply(std::string_view error, const schema::Type& type, const void* body) = 0;

 protected:
  ~ReplyTo() = default;
};

// A call whose argument has been read: runs its operation and hands the
// outcome to `to`, once.
class Call {
 public:
  virtual ~Call() = default;
  virtual void Run(ReplyTo& to) = 0;
};

// A method of a service, with its argument and reply types erased: reads
// the call's argument and gives back the ready call, or the error text of
// the reply when the argument cannot be read.
class MethodEntry {
 public:
  virtual ~MethodEntry() = default;
  virtual std::unique_ptr<Call> Read(WireDecoder& decoder, const void* service,
                                     std::string& error) const = 0;
};

class RpcConnection {
 public:
  // Takes ownership of the connected socket and makes it non-blocking for
  // writes. `server` and `pool` must outlive the connection. `maxBody`
  // bounds the reply messages (only tests lower it).
  RpcConnection(const RpcServer& server, int fd, CallPool& pool = CallPool::Default(),
                uint64_t maxBody = kMaxMessageBody);
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;
  ~RpcConnection();

  // Serves on the pool's threads until the input ends, every call has
  // answered and every response is out, then closes the socket and
  // returns.
  void Serve();

  // Serves the socket on the pool; the connection deletes itself once
  // closed. A socket the pool cannot watch is closed with a log line.
  static void Spawn(const RpcServer& server, int fd, CallPool& pool = CallPool::Default());

 private:
  class Task;
  class QueueSink;
  class Outcome;

  bool start();
  // The reading steps, on the thread that holds the reading.
  void readRequests();
  bool keepReading() CLOUDFUNCTION_EXCLUDES(mu_);
  void passReading(bool buffered);
  void armReading();
  void armReadingHeld(std::unique_lock<std::mutex>& reading);
  void checkReadingThread() const;
  // The call and its response, on the thread that read it.
  void runCall(Request& header, Call& call);
  void respond(Request& header, std::string_view error, const schema::Type& type, const void* body)
      CLOUDFUNCTION_EXCLUDES(sendMu_, mu_);
  void encodeFailed(const errors::Error& err, std::string_view what)
      CLOUDFUNCTION_REQUIRES(sendMu_);
  // The queued bytes, when the socket can take more.
  void writeQueued() CLOUDFUNCTION_EXCLUDES(sendMu_, mu_);
  // What follows a change of the queue, done once the locks are released.
  struct QueueNext {
    bool watch = false;      // arm the write watch
    bool unwatched = false;  // the queue is out: drop the watch's hold
    bool resume = false;     // reading was paused and may go on
  };
  QueueNext queueChanged(std::size_t unwritten, bool fromWatch) CLOUDFUNCTION_REQUIRES(sendMu_)
      CLOUDFUNCTION_EXCLUDES(mu_);
  void afterQueue(const QueueNext& next);
  void watchWriting() CLOUDFUNCTION_EXCLUDES(sendMu_);
  void resumeReading();
  void release() CLOUDFUNCTION_EXCLUDES(mu_);
  void finish();

  const RpcServer& server_;
  CallPool& pool_;
  const int fd_;
  bool selfOwned_ = false;
  std::unique_ptr<Task> readTask_;
  std::unique_ptr<Task> writeTask_;

  // The reading side: touched only by the thread that holds the reading,
  // one at a time (the pool's readiness and hand-off order them).
  FdSource source_;
  BufferedReader reader_;
  WireDecoder decoder_;
  std::mutex readMu_;  // held by the reading thread while it reads
  std::thread::id readingThread_;

  // The writing side, under the sending lock: header and body of one
  // response are encoded together, and the queue keeps the stream's order.
  Mutex sendMu_;
  std::unique_ptr<QueueSink> sink_ CLOUDFUNCTION_GUARDED_BY(sendMu_);
  BufferedWriter writer_ CLOUDFUNCTION_GUARDED_BY(sendMu_);
  WireEncoder encoder_ CLOUDFUNCTION_GUARDED_BY(sendMu_);
  bool shutDown_ CLOUDFUNCTION_GUARDED_BY(sendMu_) = false;
  int writeFd_ CLOUDFUNCTION_GUARDED_BY(sendMu_) = -1;  // the socket again, watched for writing

  // What keeps the connection open, and the reading's pause. Taken after
  // sendMu_ when both are held.
  Mutex mu_;
  std::condition_variable closedCv_;
  int holds_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;  // the reading, each call, the write watch
  int calls_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;  // calls running
  bool readingPaused_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  bool writeWatched_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  std::size_t unwritten_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  bool closed_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
};

}  // namespace cloudfunction::rpc
