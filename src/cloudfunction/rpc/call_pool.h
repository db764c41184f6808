// CallPool: the threads that serve connections and run their calls.
//
// The pool's threads wait together in one epoll set, each for one event at
// a time. A watched socket is registered once, edge-triggered, so a
// readiness change reaches exactly one waiting thread and costs no system
// call to re-arm. A client can also hand itself to another thread (HandOff):
// that goes through the same set, by an event counter, so an idle thread
// waits in one place for either.
//
// Threads grow with calls running, not with connections: a thread counts
// itself busy for the length of a call (BeginCall/EndCall), and when the
// last thread free to wait goes into a call, a new one is started first.
// When no thread can be started, events and hand-offs wait in the set
// until a call ends and its thread comes back; nothing is lost. Threads
// idle for the idle time exit, except the last. Stop ends every thread
// and joins them (tests stop the pools they make).
//
// A quiet task (SetQuietTask) runs once the pool has had no call running
// for a while after calls ran: the process gives memory back there. Its
// timer is armed once per quiet period, not per call, and nothing wakes
// while no call has run since the task last ran.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "cloudfunction/rpc/mutex.h"

struct epoll_event;

namespace cloudfunction::rpc {

// What the pool watches or hands to a thread. Its memory must stay valid
// for as long as the pool may still report an event for it: a client that
// stops being watched may still get an event already on its way, which it
// recognises as stale by the tag (connections are kept in a free list and
// reused, never freed).
class PoolClient {
 public:
  // The epoll event bits of the watched socket, and the tag that Watch was
  // given, on a pool thread.
  virtual void OnReady(uint32_t events, uint16_t tag) = 0;
  // A hand-off, on a pool thread other than the one that handed off (or on
  // the same one, once it has come back from its work).
  virtual void OnHandOff() = 0;

 protected:
  ~PoolClient() = default;
};

class CallPool {
 public:
  struct Options {
    // Idle threads beyond the first exit after this long without an event.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    // Threads beyond this many are not started, as if the system had
    // refused them (tests use it to see the pool without threads to spare).
    std::size_t maxThreads = std::numeric_limits<std::size_t>::max();
  };

  // Fails loudly (the process cannot serve) when the epoll set or its event
  // counters cannot be made.
  explicit CallPool(Options options);
  CallPool() : CallPool(Options{}) {}
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  // Stops and joins the threads first.
  ~CallPool();

  // The pool of the process; never destroyed (connections may still be
  // served while the process exits).
  static CallPool& Default();

  // Watches `fd` for input, output and hang-ups, edge-triggered, reporting
  // to `client` with `tag`. Returns the errno of a failure, or 0. Makes
  // sure a thread is there to wait.
  int Watch(int fd, PoolClient* client, uint16_t tag);
  // Stops watching `fd` (before it is closed). An event already taken by a
  // thread may still reach the client.
  void Unwatch(int fd) const;

  // Calls client->OnHandOff() on another pool thread soon: a waiting
  // thread takes it at once; when every thread is busy, the first to come
  // back does.
  void HandOff(PoolClient* client);

  // The calling pool thread runs a call between these. BeginCall starts a
  // thread first when no other thread would be left to wait for events.
  void BeginCall();
  void EndCall();

  // Ends every thread (after the call each may be running) and joins them.
  // Nothing may be watched or handed off afterwards.
  void Stop();

  // Called at the start of every pool thread (for example to give it an
  // alternate signal stack). Set before the first pool starts a thread.
  static void SetThreadStartHook(void (*hook)());

  // Runs `task` on a pool thread once no call has run for `quiet`, after
  // calls have run since it last ran (or since it was set). Set before
  // calls run; `task` must not block for long.
  void SetQuietTask(std::chrono::milliseconds quiet, void (*task)());

  // The calling thread serves as one of the pool's threads for a while:
  // from Join on it counts as one (so Watch starts none for it), and
  // ServeWhileReady waits for a first event, then handles it and every
  // event ready after it, and returns once none is ready, `leave` is set or
  // Stop runs. Before it returns because none is ready, it starts a thread
  // when no other would be left free to wait, and when none can be started
  // it goes on serving. Start-up serves the listening socket this way, so that the first
  // connection is accepted and its first requests read and answered with no
  // thread made or woken.
  void Join();
  void ServeWhileReady(const std::atomic<bool>& leave);

  // Counts, for tests and diagnostics.
  std::size_t Threads() const;

 private:
  void threadLoop();
  void dispatch(const epoll_event& ev);
  bool startThread() CLOUDFUNCTION_EXCLUDES(mu_);
  void joinExited() CLOUDFUNCTION_EXCLUDES(mu_);
  bool leaveJoined(bool mustLeave) CLOUDFUNCTION_EXCLUDES(mu_);
  void wakeForHandOff() const;
  bool takeHandOff(PoolClient*& client) CLOUDFUNCTION_EXCLUDES(mu_);
  void armQuietTimer(std::chrono::nanoseconds after) const;
  void onQuietTimer();

  const Options options_;
  int epoll_ = -1;
  int handOffs_ = -1;    // event counter: written once per hand-off, read by nobody
  int stopper_ = -1;     // event counter, level-triggered: readable once Stop runs
  int quietTimer_ = -1;  // one-shot timer for the quiet task

  // Calls running, and when the last one ended (steady clock, ns).
  std::atomic<long> calls_{0};
  std::atomic<int64_t> quietSince_{0};
  // The quiet timer is armed: calls that end leave it be.
  std::atomic<bool> quietArmed_{false};
  std::atomic<void (*)()> quietTask_{nullptr};
  std::chrono::milliseconds quietFor_{0};

  // Threads not inside a call: waiting for events, or handling one.
  std::atomic<long> free_{0};

  mutable Mutex mu_;
  std::size_t threads_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  std::vector<pthread_t> running_ CLOUDFUNCTION_GUARDED_BY(mu_);
  std::vector<pthread_t> exited_ CLOUDFUNCTION_GUARDED_BY(mu_);
  bool stopping_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  // Clients handed off and not yet taken, oldest first.
  std::vector<PoolClient*> handed_ CLOUDFUNCTION_GUARDED_BY(mu_);
  std::size_t handedHead_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  std::condition_variable allExited_;
};

}  // namespace cloudfunction::rpc
