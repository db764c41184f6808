#include "cloudfunction/rpc/call_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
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
// address shifted up by 16 bits with its tag below, never one of these.
constexpr uint64_t kHandOffData = 1;
constexpr uint64_t kStopData = 2;
constexpr uint64_t kQuietData = 3;

int64_t steadyNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::atomic<void (*)()> threadStartHook{nullptr};

uint64_t clientData(PoolClient* client, uint16_t tag) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(client)) << 16 | tag;
}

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

}  // namespace

CallPool::CallPool(Options options) : options_(options) {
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
  quietTimer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (quietTimer_ < 0) {
    std::fprintf(stderr, "rpc: timerfd_create: %s\n", std::strerror(errno));
    std::abort();
  }
  addCounter(epoll_, quietTimer_, EPOLLIN | EPOLLET, kQuietData);
}

CallPool::~CallPool() {
  Stop();
  ::close(quietTimer_);
  ::close(stopper_);
  ::close(handOffs_);
  ::close(epoll_);
}

CallPool& CallPool::Default() {
  static CallPool* pool = new CallPool();
  return *pool;
}

void CallPool::SetThreadStartHook(void (*hook)()) { threadStartHook.store(hook); }

int CallPool::Watch(int fd, PoolClient* client, uint16_t tag) {
  if (Threads() == 0) startThread();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = clientData(client, tag);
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

void CallPool::BeginCall() {
  calls_.fetch_add(1, std::memory_order_relaxed);
  if (free_.fetch_sub(1, std::memory_order_acq_rel) <= 1) startThread();
}

void CallPool::EndCall() {
  free_.fetch_add(1, std::memory_order_acq_rel);
  if (calls_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (quietTask_.load(std::memory_order_relaxed) == nullptr) return;
  quietSince_.store(steadyNanos(), std::memory_order_release);
  if (!quietArmed_.exchange(true, std::memory_order_acq_rel)) armQuietTimer(quietFor_);
}

void CallPool::SetQuietTask(std::chrono::milliseconds quiet, void (*task)()) {
  quietFor_ = quiet;
  quietTask_.store(task, std::memory_order_release);
}

void CallPool::armQuietTimer(std::chrono::nanoseconds after) const {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  ::timerfd_settime(quietTimer_, 0, &when, nullptr);
}

void CallPool::onQuietTimer() {
  uint64_t expirations = 0;
  [[maybe_unused]] ssize_t n = ::read(quietTimer_, &expirations, sizeof expirations);
  const auto quietFor = std::chrono::nanoseconds(quietFor_);
  // Calls that end from here arm the timer again.
  quietArmed_.store(false, std::memory_order_release);
  const int64_t quietSoFar = steadyNanos() - quietSince_.load(std::memory_order_acquire);
  const bool idle = calls_.load(std::memory_order_acquire) == 0;
  if (idle && quietSoFar >= quietFor.count()) {
    if (void (*task)() = quietTask_.load(std::memory_order_acquire)) task();
    return;
  }
  // Calls ran meanwhile, or one still runs: look again once the pool may
  // have been quiet long enough.
  if (!quietArmed_.exchange(true, std::memory_order_acq_rel))
    armQuietTimer(idle ? quietFor - std::chrono::nanoseconds(quietSoFar) : quietFor);
}

bool CallPool::startThread() {
  joinExited();
  {
    MutexLock lock(mu_);
    if (stopping_ || threads_ >= options_.maxThreads) return false;
    ++threads_;
  }
  free_.fetch_add(1, std::memory_order_acq_rel);
  pthread_attr_t attr;
  pthread_t thread{};
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* pool) -> void* {
          static_cast<CallPool*>(pool)->threadLoop();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
  }
  MutexLock lock(mu_);
  if (rc != 0) {
    --threads_;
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

void CallPool::threadLoop() {
  if (void (*hook)() = threadStartHook.load()) hook();
  const int idleMs = static_cast<int>(options_.idleTimeout.count());
  for (;;) {
    epoll_event ev{};
    int n = ::epoll_wait(epoll_, &ev, 1, idleMs);
    if (n < 0) continue;  // interrupted; nothing else fails on a valid set
    if (n == 0 || ev.data.u64 == kStopData) {
      MutexLock lock(mu_);
      // An idle thread goes unless it is the last; every thread goes on Stop.
      if (!stopping_ && (n != 0 || threads_ <= 1)) continue;
      --threads_;
      free_.fetch_sub(1, std::memory_order_acq_rel);
      pthread_t self = pthread_self();
      auto mine = std::find_if(running_.begin(), running_.end(),
                               [&](pthread_t t) { return pthread_equal(t, self); });
      if (mine != running_.end()) {
        running_.erase(mine);
        exited_.push_back(self);
      }
      if (threads_ == 0) allExited_.notify_all();
      return;
    }
    dispatch(ev);
  }
}

void CallPool::dispatch(const epoll_event& ev) {
  if (ev.data.u64 == kQuietData) {
    onQuietTimer();
    return;
  }
  if (ev.data.u64 == kHandOffData) {
    PoolClient* client = nullptr;
    if (takeHandOff(client)) client->OnHandOff();
    return;
  }
  auto* client = reinterpret_cast<PoolClient*>(static_cast<uintptr_t>(ev.data.u64 >> 16));
  client->OnReady(ev.events, static_cast<uint16_t>(ev.data.u64 & 0xFFFF));
}

void CallPool::Stop() {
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
  MutexLock lock(mu_);
  ++threads_;
  free_.fetch_add(1, std::memory_order_acq_rel);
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
    dispatch(ev);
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
  MutexLock lock(mu_);
  --threads_;
  if (threads_ == 0) allExited_.notify_all();
  return true;
}

std::size_t CallPool::Threads() const {
  MutexLock lock(mu_);
  return threads_;
}

}  // namespace cloudfunction::rpc
