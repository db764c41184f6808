// CallPool: the threads that serve connections and run their calls.
//
// The pool's threads wait together in one epoll set, each for one event at
// a time. A connection's socket is armed one-shot: its readiness reaches
// one thread, which then holds the connection until it arms it again, so no
// other thread is woken for it meanwhile. A client can also hand itself to
// another thread (HandOff), through an event counter in the same set.
//
// A thread that runs a call marks it (BeginCall/EndCall) in a slot of its
// own. A ticker thread looks at the slots every longCall while calls run
// with requests waiting behind them (a call begun with nothing waiting does
// not wake it: one call at a time costs no ticks, and its client watches
// for a request that arrives meanwhile):
// a call that it finds running at two looks in a row has run past the
// threshold, and its client is told (OnLongCall), which then moves its
// reading to another thread. The ticker sleeps once a few looks in a row
// (150 to 200 us) find no call running and none begun since the one
// before but quiet ones, so nothing wakes while the pool is idle; the
// first call after that with requests waiting behind it wakes it. Where
// the process has three processors or more, a quiet call begun within
// that time of its thread's last call counts as one of a run and wakes it
// too: a host's calls one after another are then watched by the ticker,
// which they keep awake, with no system call of their own. Quiet calls
// spaced further apart, and every quiet call on fewer processors (where
// the ticks would take the calls' own), are watched by their sockets, at
// no tick.
//
// Threads are made ahead of need, never on a call's path: when a thread
// takes an event and too few are left waiting, the ticker makes more, and
// every thread it makes makes one more while the pool is still short, so a
// burst is met by threads made in parallel. When no thread can be made,
// events and hand-offs wait in the set until a thread comes back; nothing
// is lost. Idle threads exit after the idle time, except kKeptThreads,
// which wait without a timeout. Stop ends every thread and joins them.
//
// A quiet task (SetQuietTask) runs on the ticker once no call has run for
// a while after calls ran: the process gives memory back there.
//
// Pool threads are named "cf-pool", the ticker "cf-ticker".
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "cloudfunction/rpc/mutex.h"

struct epoll_event;

namespace cloudfunction::rpc {

// What the pool watches or hands to a thread. Its memory must stay valid
// for as long as the pool may still report an event for it (connections
// are kept in a free list and reused, never freed): an event may reach a
// client after it stopped being watched, or after it was reused, so a
// client judges every event by its own state, never by the event alone.
class PoolClient {
 public:
  // The epoll event bits of the watched socket, on a pool thread.
  virtual void OnReady(uint32_t events) = 0;
  // A hand-off, on a pool thread.
  virtual void OnHandOff() = 0;
  // The call that BeginCall numbered `ticket` has run past the threshold;
  // on the ticker thread, which it must not hold up. The call may have
  // ended meanwhile.
  virtual void OnLongCall(uint64_t ticket) { static_cast<void>(ticket); }

 protected:
  ~PoolClient() = default;
};

class CallPool {
 public:
  struct Options {
    // Idle threads beyond kKeptThreads exit after this long without an event.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    // Threads beyond this many are not started, as if the system had
    // refused them (tests use it to see the pool without threads to spare).
    std::size_t maxThreads = std::numeric_limits<std::size_t>::max();
    // A call that runs longer than this (and at most twice this) is told
    // to its client (OnLongCall).
    std::chrono::microseconds longCall = std::chrono::microseconds(50);
  };
  // Idle threads that never exit: they wait without a timeout.
  static constexpr std::size_t kKeptThreads = 2;

  // Fails loudly (the process cannot serve) when the epoll set, its event
  // counters or the ticker cannot be made.
  explicit CallPool(Options options);
  CallPool() : CallPool(Options{}) {}
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  // Stops and joins the threads first.
  ~CallPool();

  // The pool of the process; never destroyed (connections may still be
  // served while the process exits).
  static CallPool& Default();

  // Watches `fd` one-shot for `events`, reporting to `client`: the first
  // readiness goes to one thread and disarms the socket until Rearm.
  // Returns the errno of a failure, or 0. Makes sure a thread is there.
  int Watch(int fd, PoolClient* client, uint32_t events);
  // Arms a watched socket again, for `events`; readiness already there is
  // reported at once.
  int Rearm(int fd, PoolClient* client, uint32_t events) const;
  // Watches a listening socket, edge-triggered and armed for good.
  int WatchListener(int fd, PoolClient* client);
  // Stops watching `fd` (before it is closed). An event already taken by a
  // thread may still reach the client.
  void Unwatch(int fd) const;

  // Calls client->OnHandOff() on a pool thread soon: a waiting thread
  // takes it at once; when every thread is busy, the first to come back.
  void HandOff(PoolClient* client);

  // The calling thread runs a call between these. On a pool thread the
  // ticker watches the call and tells `client` (with `ticket`, the
  // client's own name for the call) if it runs long; elsewhere the call
  // only counts for the quiet task. With `quiet` (nothing is known to wait
  // behind the call), unless it is one of a run (above), a sleeping ticker
  // is left asleep, and BeginCall returns false: the ticker does not watch
  // the call, and the client watches for what arrives while it runs
  // itself. Otherwise true. The first quiet call of a busy spell wakes a
  // ticker whose sleep has no end all the same, so that the quiet task
  // runs after it.
  bool BeginCall(PoolClient* client = nullptr, uint64_t ticket = 0, bool quiet = false);
  void EndCall();

  // Memory has been let go outside a call (a connection closed): the
  // quiet task runs after its time, as after calls.
  void NoteFreed();

  // Whether a thread waits for events now, free to serve other sockets: a
  // thread may then linger on its connection for more requests.
  bool ThreadWaiting() const { return free_.load(std::memory_order_relaxed) > 0; }

  // Ends every thread (after the call each may be running) and joins them.
  // Nothing may be watched or handed off afterwards.
  void Stop();

  // Called at the start of every pool thread (for example to give it an
  // alternate signal stack). Set before the first pool starts a thread.
  static void SetThreadStartHook(void (*hook)());

  // Runs `task` on the ticker once no call has run for `quiet`, after
  // calls have run since it last ran (or since it was set). Set before
  // calls run; `task` must not block for long.
  void SetQuietTask(std::chrono::milliseconds quiet, void (*task)());

  // The calling thread serves as one of the pool's threads for a while:
  // from Join on it counts as one (so Watch starts none for it), and
  // ServeWhileReady waits for a first event, then handles it and every
  // event ready after it, and returns once none is ready, `leave` is set or
  // Stop runs. Before it returns because none is ready, it starts a thread
  // when no other would be left free to wait, and when none can be started
  // it goes on serving. Start-up serves the listening socket this way, so
  // that the first connection is accepted and its first requests read and
  // answered with no thread made or woken.
  void Join();
  void ServeWhileReady(const std::atomic<bool>& leave);

  // Counts, for tests and diagnostics.
  std::size_t Threads() const;

 private:
  // A pool thread's call, as the ticker sees it.
  struct Slot {
    std::atomic<uint64_t> running{0};  // number of the call running, 0 for none
    std::atomic<uint64_t> latest{0};   // number of the last call begun
    // The same for the last call begun that the ticker watches (not
    // quiet): only those keep it looking once they have ended.
    std::atomic<uint64_t> latestWatched{0};
    std::atomic<PoolClient*> client{nullptr};
    std::atomic<uint64_t> ticket{0};
    uint64_t begun = 0;                               // the owner's count of calls
    std::chrono::steady_clock::time_point lastBegin;  // the owner's last BeginCall
    // The ticker's own notes.
    uint64_t seenRunning = 0;
    uint64_t seenLatest = 0;
    uint64_t seenLatestWatched = 0;
    bool told = false;
  };

  void threadLoop(Slot* slot);
  void dispatch(const epoll_event& ev);
  bool startThread() CLOUDFUNCTION_EXCLUDES(mu_);
  void joinExited() CLOUDFUNCTION_EXCLUDES(mu_);
  bool leaveJoined(bool mustLeave) CLOUDFUNCTION_EXCLUDES(mu_);
  void wakeForHandOff() const;
  bool takeHandOff(PoolClient*& client) CLOUDFUNCTION_EXCLUDES(mu_);
  // Taken by a thread that leaves the wait for an event: more threads are
  // made when too few are left.
  void tookEvent();
  std::size_t spareWanted() const;
  void grow();
  Slot* newSlot() CLOUDFUNCTION_EXCLUDES(slotsMu_);
  void freeSlot(Slot* slot) CLOUDFUNCTION_EXCLUDES(slotsMu_);

  // The ticker.
  void tickerLoop() CLOUDFUNCTION_EXCLUDES(tickMu_);
  // What a look at every slot found: whether the ticker should go on
  // looking (a call runs, or one that it watches has begun since the last
  // look), and whether any call has begun since then (for the quiet task).
  struct Look {
    bool watching = false;
    bool begun = false;
  };
  // Looks at every slot, and tells the clients of long calls.
  Look look() CLOUDFUNCTION_EXCLUDES(slotsMu_);
  void wakeTicker() CLOUDFUNCTION_EXCLUDES(tickMu_);

  const Options options_;
  // The ticker watches a host's calls one after another (BeginCall).
  const bool ticksForRuns_;
  int epoll_ = -1;
  int handOffs_ = -1;  // event counter: written once per hand-off, read by nobody
  int stopper_ = -1;   // event counter, level-triggered: readable once Stop runs

  // Threads not busy: waiting for events, or starting.
  std::atomic<long> free_{0};
  std::atomic<std::size_t> threadCount_{0};
  // Calls on threads outside the pool, for the quiet task.
  std::atomic<long> outsideCalls_{0};
  std::atomic<uint64_t> outsideBegun_{0};

  mutable Mutex mu_;
  std::size_t threads_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  std::vector<pthread_t> running_ CLOUDFUNCTION_GUARDED_BY(mu_);
  std::vector<pthread_t> exited_ CLOUDFUNCTION_GUARDED_BY(mu_);
  bool stopping_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  // Clients handed off and not yet taken, oldest first.
  std::vector<PoolClient*> handed_ CLOUDFUNCTION_GUARDED_BY(mu_);
  std::size_t handedHead_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  std::condition_variable allExited_;

  // The threads' slots, never freed while the pool lives; a slot whose
  // thread exited is reused by the next one.
  Mutex slotsMu_;
  std::deque<Slot> slots_ CLOUDFUNCTION_GUARDED_BY(slotsMu_);
  std::vector<Slot*> freeSlots_ CLOUDFUNCTION_GUARDED_BY(slotsMu_);
  uint64_t outsideSeen_ = 0;  // the ticker's note of outsideBegun_

  // The ticker's sleep: set while it sleeps (calls that begin then wake
  // it) and the requests it wakes for.
  Mutex tickMu_;
  std::condition_variable tickWake_;
  std::atomic<bool> tickerAsleep_{false};
  std::atomic<bool> growthWanted_{false};
  bool tickerStop_ CLOUDFUNCTION_GUARDED_BY(tickMu_) = false;
  std::atomic<void (*)()> quietTask_{nullptr};
  // Calls have begun since the quiet task last ran: the ticker's sleep ends
  // when it is due.
  std::atomic<bool> quietDue_{false};
  std::chrono::milliseconds quietFor_{0};
  pthread_t ticker_{};
};

}  // namespace cloudfunction::rpc
