#include "cloudfunction/rpc/call_pool.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace cloudfunction::rpc {

namespace {

// The event data of the pool's own counters; a client's data is its
// address, never one of these.
constexpr uint64_t kHandOffData = 1;
constexpr uint64_t kStopData = 2;

// Threads kept waiting beyond those busy: a few, and more while many are
// busy, so that a burst finds threads ready while more are made.
constexpr long kSpareThreads = 2;
constexpr long kMostSpareThreads = 128;

// Long calls told per look; the rest are told at the next look.
constexpr std::size_t kLongCallsPerLook = 64;

// Looks in a row that find no call before the ticker sleeps: calls that
// come one after another (a host's one call in flight) find it awake, so
// they do not pay for waking it.
constexpr int kIdleLooksBeforeSleep = 3;

std::atomic<void (*)()> threadStartHook{nullptr};

// The pool and slot of the calling thread, when it serves a pool.
thread_local const CallPool* thisThreadsPool = nullptr;
thread_local void* thisThreadsSlot = nullptr;

int makeCounter() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "rpc: eventfd: %s\n", std::strerror(errno));
    std::abort();
  }
  return fd;
}

void addCounter(int epoll, int fd, uint32_t events, uint64_t data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::fprintf(stderr, "rpc: epoll_ctl: %s\n", std::strerror(errno));
    std::abort();
  }
}

void bump(int counter) {
  uint64_t one = 1;
  // The counter never comes near its limit (it would take 2^64 writes),
  // so the write does not fail.
  [[maybe_unused]] ssize_t n = ::write(counter, &one, sizeof one);
}

// Whether the process may run on processors enough for the ticker to
// have one of its own beside a call's thread and its host's.
bool processorsToSpare() {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return false;
  return CPU_COUNT(&cpus) >= 3;
}

void sleepFor(std::chrono::microseconds d) {
  timespec t{static_cast<time_t>(d.count() / 1'000'000),
             static_cast<long>(d.count() % 1'000'000) * 1000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

CallPool::CallPool(Options options) : options_(options), ticksForRuns_(processorsToSpare()) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    std::fprintf(stderr, "rpc: epoll_create1: %s\n", std::strerror(errno));
    std::abort();
  }
  handOffs_ = makeCounter();
  stopper_ = makeCounter();
  // Hand-offs edge-triggered: one write wakes one thread. The stopper
  // level-triggered: once written, every thread sees it.
  addCounter(epoll_, handOffs_, EPOLLIN | EPOLLET, kHandOffData);
  addCounter(epoll_, stopper_, EPOLLIN, kStopData);
  int rc = pthread_create(
      &ticker_, nullptr,
      [](void* pool) -> void* {
        static_cast<CallPool*>(pool)->tickerLoop();
        return nullptr;
      },
      this);
  if (rc != 0) {
    std::fprintf(stderr, "rpc: cannot start the ticker: %s\n", std::strerror(rc));
    std::abort();
  }
}

CallPool::~CallPool() {
  Stop();
  ::close(stopper_);
  ::close(handOffs_);
  ::close(epoll_);
}

CallPool& CallPool::Default() {
  static CallPool* pool = new CallPool();
  return *pool;
}

void CallPool::SetThreadStartHook(void (*hook)()) { threadStartHook.store(hook); }

int CallPool::Watch(int fd, PoolClient* client, uint32_t events) {
  if (Threads() == 0) startThread();
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = client;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int CallPool::Rearm(int fd, PoolClient* client, uint32_t events) const {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = client;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

int CallPool::WatchListener(int fd, PoolClient* client) {
  if (Threads() == 0) startThread();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = client;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void CallPool::Unwatch(int fd) const { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void CallPool::HandOff(PoolClient* client) {
  {
    MutexLock lock(mu_);
    handed_.push_back(client);
  }
  wakeForHandOff();
}

void CallPool::wakeForHandOff() const { bump(handOffs_); }

bool CallPool::takeHandOff(PoolClient*& client) {
  bool more = false;
  {
    MutexLock lock(mu_);
    if (handedHead_ == handed_.size()) return false;
    client = handed_[handedHead_++];
    if (handedHead_ == handed_.size()) {
      handed_.clear();
      handedHead_ = 0;
    } else {
      more = true;
    }
  }
  // Several hand-offs may have come as one event: the rest go to the next
  // thread.
  if (more) wakeForHandOff();
  return true;
}

bool CallPool::BeginCall(PoolClient* client, uint64_t ticket, bool quiet) {
  if (thisThreadsPool == this) {
    auto* slot = static_cast<Slot*>(thisThreadsSlot);
    const uint64_t number = ++slot->begun;
    // A quiet call begun soon after the thread's last one is likely one of
    // a run (a host's calls one at a time): where the ticker has a
    // processor to spare, it is woken for such a run, which keeps it
    // awake, and watches each call with no arming. On fewer processors its
    // ticks would take the calls' own processor: quiet calls leave it be.
    if (quiet && ticksForRuns_) {
      const auto now = std::chrono::steady_clock::now();
      if (now - slot->lastBegin < kIdleLooksBeforeSleep * options_.longCall) quiet = false;
      slot->lastBegin = now;
    }
    slot->client.store(client, std::memory_order_relaxed);
    slot->ticket.store(ticket, std::memory_order_relaxed);
    slot->latest.store(number, std::memory_order_relaxed);
    if (!quiet) slot->latestWatched.store(number, std::memory_order_relaxed);
    // Ordered before the look at the ticker's sleep, as the ticker orders
    // its sleep before its last look at the slots.
    slot->running.store(number, std::memory_order_seq_cst);
  } else {
    outsideBegun_.fetch_add(1, std::memory_order_relaxed);
    outsideCalls_.fetch_add(1, std::memory_order_seq_cst);
    quiet = false;
  }
  if (!tickerAsleep_.load(std::memory_order_seq_cst)) return true;
  if (!quiet) {
    wakeTicker();
    return true;
  }
  // Once per busy spell a quiet call wakes the ticker all the same, when
  // its sleep has no end: the quiet task then runs once calls stop.
  if (!quietDue_.load(std::memory_order_acquire) &&
      quietTask_.load(std::memory_order_relaxed) != nullptr)
    wakeTicker();
  return false;
}

void CallPool::EndCall() {
  if (thisThreadsPool == this) {
    static_cast<Slot*>(thisThreadsSlot)->running.store(0, std::memory_order_release);
  } else {
    outsideCalls_.fetch_sub(1, std::memory_order_release);
  }
}

void CallPool::NoteFreed() {
  outsideBegun_.fetch_add(1, std::memory_order_seq_cst);
  if (tickerAsleep_.load(std::memory_order_seq_cst)) wakeTicker();
}

void CallPool::SetQuietTask(std::chrono::milliseconds quiet, void (*task)()) {
  quietFor_ = quiet;
  quietTask_.store(task, std::memory_order_release);
}

std::size_t CallPool::spareWanted() const {
  const long all = static_cast<long>(threadCount_.load(std::memory_order_relaxed));
  const long busy = std::max(0L, all - free_.load(std::memory_order_relaxed));
  return static_cast<std::size_t>(std::min(kSpareThreads + busy / 2, kMostSpareThreads));
}

void CallPool::tookEvent() {
  const long left = free_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left >= static_cast<long>(spareWanted())) return;
  if (!growthWanted_.exchange(true, std::memory_order_acq_rel) &&
      tickerAsleep_.load(std::memory_order_seq_cst))
    wakeTicker();
}

void CallPool::grow() {
  growthWanted_.store(false, std::memory_order_release);
  while (free_.load(std::memory_order_acquire) < static_cast<long>(spareWanted())) {
    if (!startThread()) return;
  }
}

CallPool::Slot* CallPool::newSlot() {
  MutexLock lock(slotsMu_);
  Slot* slot = nullptr;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    slot = &slots_.emplace_back();
  }
  slot->running.store(0, std::memory_order_relaxed);
  slot->client.store(nullptr, std::memory_order_relaxed);
  return slot;
}

void CallPool::freeSlot(Slot* slot) {
  MutexLock lock(slotsMu_);
  freeSlots_.push_back(slot);
}

bool CallPool::startThread() {
  joinExited();
  {
    MutexLock lock(mu_);
    if (stopping_ || threads_ >= options_.maxThreads) return false;
    ++threads_;
  }
  threadCount_.fetch_add(1, std::memory_order_relaxed);
  free_.fetch_add(1, std::memory_order_acq_rel);
  struct Start {
    CallPool* pool;
    Slot* slot;
  };
  Slot* slot = newSlot();
  auto* start = new Start{this, slot};
  pthread_t thread{};
  int rc = pthread_create(
      &thread, nullptr,
      [](void* arg) -> void* {
        Start s = *static_cast<Start*>(arg);
        delete static_cast<Start*>(arg);
        s.pool->threadLoop(s.slot);
        return nullptr;
      },
      start);
  if (rc != 0) {
    delete start;
    freeSlot(slot);
  }
  MutexLock lock(mu_);
  if (rc != 0) {
    --threads_;
    threadCount_.fetch_sub(1, std::memory_order_relaxed);
    free_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  running_.push_back(thread);
  return true;
}

void CallPool::joinExited() {
  std::vector<pthread_t> exited;
  {
    MutexLock lock(mu_);
    if (exited_.empty()) return;
    exited.swap(exited_);
  }
  for (pthread_t t : exited) pthread_join(t, nullptr);
}

void CallPool::threadLoop(Slot* slot) {
  pthread_setname_np(pthread_self(), "cf-pool");
  thisThreadsPool = this;
  thisThreadsSlot = slot;
  if (void (*hook)() = threadStartHook.load()) hook();
  // A thread made while the pool is short makes the next two, so threads
  // for a burst are made side by side, their number doubling.
  for (int i = 0; i < 2 && free_.load(std::memory_order_acquire) < static_cast<long>(spareWanted());
       ++i)
    startThread();
  const int idleMs = static_cast<int>(options_.idleTimeout.count());
  for (;;) {
    // The threads kept for good wait without a timeout: an idle pool wakes
    // nobody.
    const bool kept = threadCount_.load(std::memory_order_relaxed) <= kKeptThreads;
    epoll_event ev{};
    int n = ::epoll_wait(epoll_, &ev, 1, kept ? -1 : idleMs);
    if (n < 0) continue;  // interrupted; nothing else fails on a valid set
    if (n == 0 || ev.data.u64 == kStopData) {
      MutexLock lock(mu_);
      // An idle thread goes unless it is one of those kept; every thread
      // goes on Stop.
      if (!stopping_ && (n != 0 || threads_ <= kKeptThreads)) continue;
      --threads_;
      threadCount_.fetch_sub(1, std::memory_order_relaxed);
      free_.fetch_sub(1, std::memory_order_acq_rel);
      pthread_t self = pthread_self();
      auto mine = std::find_if(running_.begin(), running_.end(),
                               [&](pthread_t t) { return pthread_equal(t, self); });
      if (mine != running_.end()) {
        running_.erase(mine);
        exited_.push_back(self);
      }
      if (threads_ == 0) allExited_.notify_all();
      freeSlot(slot);
      return;
    }
    tookEvent();
    dispatch(ev);
    free_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void CallPool::dispatch(const epoll_event& ev) {
  if (ev.data.u64 == kHandOffData) {
    PoolClient* client = nullptr;
    if (takeHandOff(client)) client->OnHandOff();
    return;
  }
  static_cast<PoolClient*>(ev.data.ptr)->OnReady(ev.events);
}

void CallPool::wakeTicker() {
  MutexLock lock(tickMu_);
  tickerAsleep_.store(false, std::memory_order_seq_cst);
  tickWake_.notify_one();
}

CallPool::Look CallPool::look() {
  Look seen;
  PoolClient* longClients[kLongCallsPerLook];
  uint64_t longTickets[kLongCallsPerLook];
  std::size_t longCalls = 0;
  {
    MutexLock lock(slotsMu_);
    for (Slot& slot : slots_) {
      const uint64_t running = slot.running.load(std::memory_order_seq_cst);
      const uint64_t latest = slot.latest.load(std::memory_order_relaxed);
      const uint64_t latestWatched = slot.latestWatched.load(std::memory_order_relaxed);
      if (latest != slot.seenLatest) {
        seen.begun = true;
        slot.seenLatest = latest;
      }
      if (latestWatched != slot.seenLatestWatched) {
        seen.watching = true;
        slot.seenLatestWatched = latestWatched;
      }
      if (running == 0) {
        slot.seenRunning = 0;
        continue;
      }
      seen.watching = true;
      if (running != slot.seenRunning) {
        slot.seenRunning = running;  // seen once; long if still there next look
        slot.told = false;
        continue;
      }
      if (slot.told || longCalls == kLongCallsPerLook) continue;  // told once
      if (PoolClient* client = slot.client.load(std::memory_order_relaxed)) {
        longClients[longCalls] = client;
        longTickets[longCalls++] = slot.ticket.load(std::memory_order_relaxed);
      }
      slot.told = true;
    }
  }
  const uint64_t outside = outsideBegun_.load(std::memory_order_relaxed);
  if (outsideCalls_.load(std::memory_order_seq_cst) > 0 || outside != outsideSeen_)
    seen.watching = true;
  outsideSeen_ = outside;
  seen.begun = seen.begun || seen.watching;
  // Told without the slots' lock: a client may start a thread meanwhile.
  for (std::size_t i = 0; i < longCalls; ++i) longClients[i]->OnLongCall(longTickets[i]);
  return seen;
}

void CallPool::tickerLoop() {
  pthread_setname_np(pthread_self(), "cf-ticker");
  // Ticks as long as asked for, not the default slack later.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  auto lastActive = std::chrono::steady_clock::now();
  // Calls begun, quiet ones too, put the quiet task off.
  auto noteBegun = [&](const Look& seen) {
    if (!seen.begun) return;
    quietDue_.store(quietTask_.load(std::memory_order_acquire) != nullptr,
                    std::memory_order_release);
    lastActive = std::chrono::steady_clock::now();
  };
  int idleLooks = 0;
  for (;;) {
    {
      MutexLock lock(tickMu_);
      if (tickerStop_) return;
    }
    grow();
    const Look seen = look();
    noteBegun(seen);
    if (seen.watching) {
      idleLooks = 0;
      sleepFor(options_.longCall);
      continue;
    }
    if (++idleLooks < kIdleLooksBeforeSleep) {
      sleepFor(options_.longCall);
      continue;
    }
    idleLooks = 0;
    // Nothing to watch since the last look: sleep until a call that is not
    // quiet begins (it wakes the ticker) or the quiet task is due. The last
    // look comes after the flag is set, so a call that began before it is
    // seen.
    tickerAsleep_.store(true, std::memory_order_seq_cst);
    const Look last = look();
    noteBegun(last);
    if (last.watching || growthWanted_.load(std::memory_order_acquire)) {
      tickerAsleep_.store(false, std::memory_order_seq_cst);
      continue;
    }
    bool runQuiet = false;
    {
      MutexLock lock(tickMu_);
      while (tickerAsleep_.load(std::memory_order_seq_cst) && !tickerStop_) {
        if (!quietDue_.load(std::memory_order_acquire)) {
          lock.Wait(tickWake_);
          continue;
        }
        if (lock.WaitUntil(tickWake_, lastActive + quietFor_)) {
          runQuiet = true;
          break;
        }
      }
      // Awake from here, however it woke: a call that begins while the
      // ticker looks is watched by it (BeginCall).
      tickerAsleep_.store(false, std::memory_order_seq_cst);
    }
    if (runQuiet) {
      // Quiet calls do not wake the ticker: the quiet time starts again
      // from the look that saw them.
      const Look after = look();
      if (after.begun) {
        noteBegun(after);
        continue;
      }
      quietDue_.store(false, std::memory_order_release);
      if (void (*task)() = quietTask_.load(std::memory_order_acquire)) task();
    }
  }
}

void CallPool::Stop() {
  {
    MutexLock lock(tickMu_);
    tickerStop_ = true;
    tickerAsleep_.store(false, std::memory_order_seq_cst);
    tickWake_.notify_one();
  }
  if (ticker_ != pthread_t{}) {
    pthread_join(ticker_, nullptr);
    ticker_ = pthread_t{};
  }
  {
    MutexLock lock(mu_);
    if (stopping_ && threads_ == 0 && running_.empty() && exited_.empty()) return;
    stopping_ = true;
  }
  bump(stopper_);
  {
    MutexLock lock(mu_);
    while (threads_ > 0) lock.Wait(allExited_);
  }
  // A thread that exited moved itself to exited_; one still being started
  // when Stop began is in running_ only if it never ran its loop.
  std::vector<pthread_t> all;
  {
    MutexLock lock(mu_);
    all.swap(exited_);
    all.insert(all.end(), running_.begin(), running_.end());
    running_.clear();
  }
  for (pthread_t t : all) pthread_join(t, nullptr);
}

void CallPool::Join() {
  {
    MutexLock lock(mu_);
    ++threads_;
  }
  threadCount_.fetch_add(1, std::memory_order_relaxed);
  free_.fetch_add(1, std::memory_order_acq_rel);
  thisThreadsPool = this;
  thisThreadsSlot = newSlot();
}

void CallPool::ServeWhileReady(const std::atomic<bool>& leave) {
  const int idleMs = static_cast<int>(options_.idleTimeout.count());
  bool served = false;
  while (!leave.load(std::memory_order_acquire)) {
    epoll_event ev{};
    int n = ::epoll_wait(epoll_, &ev, 1, served ? 0 : idleMs);
    if (n < 0) continue;  // interrupted
    if (n == 0 && served && leaveJoined(false)) return;
    if (n == 0) {
      served = false;  // waiting for an event again
      continue;
    }
    if (ev.data.u64 == kStopData) break;
    tookEvent();
    dispatch(ev);
    free_.fetch_add(1, std::memory_order_acq_rel);
    served = true;
  }
  leaveJoined(true);
}

bool CallPool::leaveJoined(bool mustLeave) {
  // Like going into a call that never ends: when no other thread is left
  // free to wait, one is started first (the first thread a fresh process
  // makes when its first calls answer at once). When none can be started,
  // the thread stays, unless it must go.
  if (free_.fetch_sub(1, std::memory_order_acq_rel) <= 1 && !startThread() && !mustLeave) {
    free_.fetch_add(1, std::memory_order_acq_rel);
    return false;
  }
  {
    MutexLock lock(mu_);
    --threads_;
    if (threads_ == 0) allExited_.notify_all();
  }
  threadCount_.fetch_sub(1, std::memory_order_relaxed);
  freeSlot(static_cast<Slot*>(thisThreadsSlot));
  thisThreadsPool = nullptr;
  thisThreadsSlot = nullptr;
  return true;
}

std::size_t CallPool::Threads() const {
  MutexLock lock(mu_);
  return threads_;
}

}  // namespace cloudfunction::rpc
