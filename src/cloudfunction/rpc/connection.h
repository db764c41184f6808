// RpcConnection: one accepted connection, read and answered. It alone
// decides where each of its calls runs.
//
// An idle connection holds no thread: its socket waits in the call pool's
// epoll set (call_pool.h). The pool thread that learns it is readable takes
// the reading and reads one request: its header, then its argument (the
// method's Call reads it). Reading never waits: when a request's bytes have
// not all arrived, the thread puts the reading down and the next readiness
// picks it up where it stopped. With a whole request read, the thread
// passes the reading on before it runs the call: when more bytes are
// buffered or may be waiting in the socket, the reading is offered to
// another pool thread at once (woken through the pool); otherwise the
// socket goes back to waiting, so whichever thread is free takes the next
// request the moment it arrives. Then the call runs on the thread that read
// it, with no thread switch, and that thread sends its response. A quick
// call often ends before the woken thread gets to run: its thread then
// takes the offer back and reads on, and the woken thread finds nothing to
// do; so a stream of quick calls costs about one wake-up per scheduling
// delay rather than one per call, while a request behind a slow call is
// read as soon as the woken thread runs.
//
// Responses go out in order of completion, each header with its body
// (send_queue.h). Sending never blocks a thread: what the socket does not
// take at once is queued and sent when the socket can take more (the pool
// reports it). While more than kMaxUnwrittenBytes of responses wait
// unsent, the connection reads no further requests, until half of them
// have gone: a peer that never reads holds bounded memory and no thread,
// and a host that sends a large batch before reading anything is served
// all the same. Reading also waits while kMaxCallsPerConnection of the
// connection's calls run. When the input ends, the connection waits for every call
// to answer and every response to be sent (or to fail), then closes.
//
// State shared between threads is under one lock; the reading side (its
// buffer, decoder and the request being read) belongs to the one thread
// that holds the reading, which the state hands from thread to thread.
// Connection objects are kept in a free list and reused, never freed, so an
// event that arrives for a connection already closed finds valid memory
// and is recognised as stale by its tag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/rpc/call.h"
#include "cloudfunction/rpc/call_pool.h"
#include "cloudfunction/rpc/header.h"
#include "cloudfunction/rpc/mutex.h"
#include "cloudfunction/rpc/send_queue.h"
#include "cloudfunction/wire/buffered_stream.h"
#include "cloudfunction/wire/wire_decoder.h"
#include "cloudfunction/wire/wire_format.h"
#include "cloudfunction/wire/wire_schema.h"

namespace cloudfunction::rpc {

// Unsent response bytes beyond which a connection stops reading requests.
inline constexpr std::size_t kMaxUnwrittenBytes = std::size_t{64} << 20;
// Calls of one connection that run at once, at most: with this many
// running, its next request is read when one of them ends. It bounds the
// threads that one peer's pipelining can hold (quick calls stretched by a
// loaded machine pile up too), well above what a host keeps in flight.
inline constexpr int kMaxCallsPerConnection = 128;

class RpcConnection final : private PoolClient {
 public:
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // Serves the connected socket `fd` (taking ownership) on the pool's
  // threads and returns at once, each request's call made by `methods`.
  // `methods` and `pool` must outlive the connection; `maxBody` bounds the
  // reply messages (only tests lower it).
  static void Spawn(const MethodTable& methods, int fd, CallPool& pool = CallPool::Default(),
                    uint64_t maxBody = wire::kMaxMessageBody);
  // The same, returning once the connection has closed (tests and the fuzz
  // target serve one in place).
  static void Serve(const MethodTable& methods, int fd, CallPool& pool = CallPool::Default(),
                    uint64_t maxBody = wire::kMaxMessageBody);

 private:
  struct Reading;
  struct Waiter;
  class CallResponder;
  enum class ReadState { kIdle, kReading, kPaused, kEnded };

  RpcConnection();
  ~RpcConnection();
  static RpcConnection* take();
  void open(const MethodTable& methods, int fd, CallPool& pool, uint64_t maxBody, Waiter* waiter)
      CLOUDFUNCTION_EXCLUDES(mu_);

  void OnReady(uint32_t events, uint16_t tag) override CLOUDFUNCTION_EXCLUDES(mu_);
  void OnHandOff() override CLOUDFUNCTION_EXCLUDES(mu_);

  // The reading steps, on the thread that holds the reading.
  void readRequests() CLOUDFUNCTION_EXCLUDES(mu_);
  bool pauseForRoom() CLOUDFUNCTION_EXCLUDES(mu_);
  bool putReadingDown() CLOUDFUNCTION_EXCLUDES(mu_);
  void passReadingOn(bool moreBuffered) CLOUDFUNCTION_EXCLUDES(mu_);
  void endInput() CLOUDFUNCTION_EXCLUDES(mu_);
  void outOfMemory() CLOUDFUNCTION_EXCLUDES(mu_);
  void checkReadingThread() const;

  // A call's end, on the thread that ran it: true when that thread takes
  // the reading (back from the offer, or from a pause that may end).
  bool callEnded() CLOUDFUNCTION_EXCLUDES(mu_);
  // The response of a request, on any thread.
  void respond(Request& header, std::string_view error, const wire::schema::Type& type,
               const void* body) CLOUDFUNCTION_EXCLUDES(mu_);
  // True when the replies sent let paused reading go on (the caller then
  // holds the reading).
  bool resumeReading() CLOUDFUNCTION_REQUIRES(mu_);
  void closeIfDone() CLOUDFUNCTION_REQUIRES(mu_);

  Mutex mu_;
  uint16_t tag_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;  // changes with every use of the object
  bool open_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  ReadState state_ CLOUDFUNCTION_GUARDED_BY(mu_) = ReadState::kEnded;
  // Readiness reported while a thread held the reading: it reads again
  // before putting the reading down.
  bool notified_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  // The peer has ended its side: a read after the last bytes finds the
  // end, and no readiness would report it again.
  bool peerEnded_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  // The reading has been offered to another thread while the thread that
  // read the last request runs its call; whichever comes first takes it:
  // a pool thread handed the connection, or that thread once its call has
  // ended. One hand-off at a time is on its way through the pool.
  bool offered_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  bool handOffQueued_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  int inFlight_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  Waiter* waiter_ CLOUDFUNCTION_GUARDED_BY(mu_) = nullptr;

  // The writing side (send_queue.h), with its own lock. Made and dropped
  // under mu_; used without it by the threads that answer, which the close
  // waits for (calls in flight, the reading thread).
  std::unique_ptr<SendQueue> sending_;

  // Set while open; read by the threads that serve it.
  const MethodTable* methods_ = nullptr;
  CallPool* pool_ = nullptr;
  int fd_ = -1;

  // The reading side: only the thread that holds the reading touches it.
  std::unique_ptr<Reading> reading_;
#ifndef NDEBUG
  std::thread::id readingThread_;
#endif
};

}  // namespace cloudfunction::rpc
