// RpcConnection: one accepted connection, read and answered. It alone
// decides where each of its calls runs.
//
// One thread carries a call. The thread that holds a connection's reading
// reads a request, runs its call on the spot and sends the reply itself
// (send_queue.h: one send when nothing is queued before it; with more
// requests already read behind it, the replies of the run go together in
// one send); then it reads on. When no bytes are there it waits a moment
// for the next request in a blocking read (kLinger), while another thread
// is free to serve the rest of the process, and then parks the
// connection: its socket is armed one-shot in the call pool's epoll set
// (call_pool.h) and no thread holds it, so idle connections hold no thread
// and nothing wakes for them.
//
// A call that runs long (the pool's ticker sees it past a threshold of
// tens of microseconds; a call begun with nothing read behind it while the
// ticker sleeps is watched through its socket instead, whose next request
// wakes a pool thread) does not keep its connection's requests waiting:
// the reading is handed to another pool thread, which reads on and runs
// the next calls, so one connection's calls run side by side and replies
// go out in order of completion; replies held for the long call's run go
// at once. The thread of the long call sends its reply when it ends and
// goes back to the pool.
//
// The connection's reading is always in one of these states, under mu_:
//
//   state    | who moves it                          | to
//   ---------+---------------------------------------+------------------------------
//   kHeld    | the thread that holds the reading     | kParked: no bytes within the linger
//            |                                       | kPaused: no room (below)
//            |                                       | kEnded: the input ended or failed
//            | the ticker, on a long call (OnLongCall) | kHeld, by the thread handed it
//            | a pool thread, for a request that     | kHeld, by that thread
//            | arrives during an unwatched call      |
//   kParked  | the thread the socket's event reaches | kHeld
//   kPaused  | a call that ends, or the thread that  | kHeld, once there is room again
//            | sends queued replies (OnReady)        |
//   kEnded   | the last thread out (closeIfDone)     | closed: the object is free again
//
// No room: kMaxCallsPerConnection of its calls run elsewhere, or its
// unsent replies pass kMaxUnwrittenBytes, or the replies held for peers
// that do not read pass kMaxHeldBytes across the process while this
// connection's socket is full. A paused connection reads no further
// requests; a peer that never reads so holds bounded memory and no thread.
//
// When the input ends, the connection waits for every call to answer and
// every reply to be sent (or to fail), then closes. Connection objects are
// kept in a free list and reused, never freed, so an event that arrives
// for a connection already closed finds valid memory; every event is
// judged by the state it finds, so a stale one changes nothing.
#pragma once

#include <atomic>
#include <chrono>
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
// Replies held for peers that do not read, across the process, beyond
// which a connection whose socket is full stops reading requests.
inline constexpr std::size_t kMaxHeldBytes = std::size_t{32} << 20;
// Calls of one connection that run at once, at most: with this many
// running, its next request is read when one of them ends. It bounds the
// threads that one peer's pipelining can hold, well above what a host
// keeps in flight.
inline constexpr int kMaxCallsPerConnection = 128;
// How long a thread waits on its connection for the next request before
// it parks it, at least: the kernel rounds a receive timeout up to its
// timer tick (4 to 8 ms measured at 250 Hz).
inline constexpr std::chrono::microseconds kLinger{1000};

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
  class LingeringSource;
  struct Reading;
  struct Waiter;
  class CallResponder;
  enum class State { kHeld, kParked, kPaused, kEnded };

  RpcConnection();
  ~RpcConnection();
  static RpcConnection* take();
  void open(const MethodTable& methods, int fd, CallPool& pool, uint64_t maxBody, Waiter* waiter)
      CLOUDFUNCTION_EXCLUDES(mu_);

  void OnReady(uint32_t events) override CLOUDFUNCTION_EXCLUDES(mu_);
  void OnHandOff() override CLOUDFUNCTION_EXCLUDES(mu_);
  void OnLongCall(uint64_t ticket) override CLOUDFUNCTION_EXCLUDES(mu_);

  // The reading steps, on the thread that holds the reading.
  void readRequests() CLOUDFUNCTION_EXCLUDES(mu_);
  // Runs a call and sends its reply: the one place where a call starts
  // and ends. True when this thread still holds the reading afterwards.
  // With `moveFirst` the reading is handed on before the call runs;
  // `quiet`: no bytes are read behind the call.
  bool runCall(Call& call, Request& header, bool moveFirst, bool quiet) CLOUDFUNCTION_EXCLUDES(mu_);
  // A request has arrived while the holder runs a call: true when the
  // calling thread takes the reading from it (the call counts as moved).
  bool takeFromCall() CLOUDFUNCTION_REQUIRES(mu_);
  // Arms the held socket for requests that arrive while the holder's call
  // `ticket` runs, or disarms it again (room to send stays watched).
  void armForArrivals(bool on, uint64_t ticket) CLOUDFUNCTION_EXCLUDES(mu_);
  // Hands the reading to another thread; the calling thread's call counts
  // as one that runs elsewhere.
  void moveReading() CLOUDFUNCTION_EXCLUDES(mu_);
  void moveReadingLocked() CLOUDFUNCTION_REQUIRES(mu_);
  bool noRoom() const;
  bool pause() CLOUDFUNCTION_EXCLUDES(mu_);
  void park() CLOUDFUNCTION_EXCLUDES(mu_);
  void endInput() CLOUDFUNCTION_EXCLUDES(mu_);
  void outOfMemory() CLOUDFUNCTION_EXCLUDES(mu_);
  void holdReading();
  void checkReadingThread() const;

  // A call that ran elsewhere has ended: true when its thread takes the
  // reading (from a pause that may end).
  bool movedCallEnded() CLOUDFUNCTION_EXCLUDES(mu_);
  // The response of a request, on any thread.
  void respond(Request& header, std::string_view error, const wire::schema::Type& type,
               const void* body) CLOUDFUNCTION_EXCLUDES(mu_);
  // Every send outside a call's reply goes through these: what this thread
  // holds (send_queue.h), or whatever is queued; a socket that takes less
  // is then watched for room, whatever state the reading is in by then.
  void sendHeld() CLOUDFUNCTION_EXCLUDES(mu_);
  void sendQueued() CLOUDFUNCTION_EXCLUDES(mu_);
  void watchWritable() CLOUDFUNCTION_EXCLUDES(mu_);
  void watchWritableLocked() CLOUDFUNCTION_REQUIRES(mu_);
  void arm(uint32_t events) CLOUDFUNCTION_REQUIRES(mu_);
  void closeIfDone() CLOUDFUNCTION_REQUIRES(mu_);

  Mutex mu_;
  bool open_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  State state_ CLOUDFUNCTION_GUARDED_BY(mu_) = State::kEnded;
  // Calls whose reading moved on: they run on threads that no longer hold
  // the reading.
  int moved_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  // Threads that send queued replies for an event, without the lock.
  int sendingForEvent_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  Waiter* waiter_ CLOUDFUNCTION_GUARDED_BY(mu_) = nullptr;
  // moved_ as last set, for the holder's check before each request; and
  // whether the state is kPaused, for the threads that send replies.
  std::atomic<int> movedSeen_{0};
  std::atomic<bool> paused_{false};

  // The call that the holder runs on the spot: its ticket while it runs
  // (0 for none), kMovedOn once its reading has moved to another thread.
  // The thread of the call and the ticker race for it.
  std::atomic<uint64_t> runningHere_{0};
  static constexpr uint64_t kMovedOn = ~uint64_t{0};

  // The writing side (send_queue.h), with its own lock. Made and dropped
  // under mu_; used without it by the threads that answer, which the close
  // waits for (calls, the holder, sendingForEvent_).
  std::unique_ptr<SendQueue> sending_;

  // Set while open; read by the threads that serve it.
  const MethodTable* methods_ = nullptr;
  CallPool* pool_ = nullptr;
  int fd_ = -1;

  // The reading side: only the thread that holds the reading touches it.
  std::unique_ptr<Reading> reading_;
  uint64_t calls_ = 0;  // the holder's count, for tickets; never reset
#ifndef NDEBUG
  std::thread::id readingThread_;
#endif
};

}  // namespace cloudfunction::rpc
