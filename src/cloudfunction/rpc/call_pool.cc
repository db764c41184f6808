#include "cloudfunction/rpc/call_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "cloudfunction/rpc/buffered_stream.h"
#include "cloudfunction/text/format.h"
#include "cloudfunction/text/log.h"

namespace cloudfunction::rpc {

namespace {

int createEpoll() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) text::log::Fatal(text::Sprintf("rpc: epoll_create1: %s", SystemError(errno)));
  return fd;
}

int createWakeFd(int epoll) {
  // Semaphore mode: each read takes one count, so each submitted task
  // wakes one thread. One-shot in the epoll set, armed again by the thread
  // that took a count: a level-triggered entry would wake several threads
  // for one count, and the ones that find nothing would make the pool look
  // busier than it is.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (fd < 0) text::log::Fatal(text::Sprintf("rpc: eventfd: %s", SystemError(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = nullptr;  // the one entry without a task
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
    text::log::Fatal(text::Sprintf("rpc: epoll_ctl: %s", SystemError(errno)));
  return fd;
}

}  // namespace

CallPool::CallPool(std::chrono::milliseconds idleTimeout, std::size_t maxThreads)
    : idleTimeout_(idleTimeout),
      maxThreads_(maxThreads),
      epoll_(createEpoll()),
      wakeFd_(createWakeFd(epoll_)) {}

CallPool::~CallPool() {
  Stop();
  ::close(wakeFd_);
  ::close(epoll_);
}

CallPool& CallPool::Default() {
  static CallPool* pool = new CallPool();
  return *pool;
}

void CallPool::Submit(PoolTask* task) {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    submitted_.push_back(task);
  }
  uint64_t one = 1;
  // Cannot fail short of the counter's limit of 2^64 - 2 counts.
  static_cast<void>(::write(wakeFd_, &one, sizeof one));
  ensureWaiter();
}

errors::Error CallPool::Watch(int fd, uint32_t events, PoolTask* task, bool first) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = task;
  if (::epoll_ctl(epoll_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0)
    return SystemError(errno);
  if (first) ensureWaiter();
  return nullptr;
}

void CallPool::Forget(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void CallPool::StartSpare() { ensureWaiter(); }

void CallPool::Stop() {
  {
    MutexLock lock(mu_);
    if (stopping_ && threads_ == 0) return;
    stopping_ = true;
    submitted_.clear();
  }
  // The count stays readable (nobody takes it now), so every thread's wait
  // returns at once, and each sees the pool stopping.
  uint64_t one = 1;
  static_cast<void>(::write(wakeFd_, &one, sizeof one));
  MutexLock lock(mu_);
  while (threads_ > 0) lock.Wait(exited_);
}

std::size_t CallPool::Threads() const {
  MutexLock lock(mu_);
  return threads_;
}

std::size_t CallPool::WaitingThreads() const {
  MutexLock lock(mu_);
  return waiting_;
}

void CallPool::ensureWaiter() {
  {
    MutexLock lock(mu_);
    // One thread on its way is enough: it waits as soon as it is there,
    // and a burst of quick work does not start a thread per task.
    if (waiting_ > 0 || starting_ > 0 || stopping_) return;
    if (maxThreads_ != 0 && threads_ >= maxThreads_) return;
    ++threads_;
    ++starting_;
  }
  if (startThread()) return;
  MutexLock lock(mu_);
  --threads_;
  --starting_;
  exited_.notify_all();
}

bool CallPool::startThread() {
  try {
    std::thread([this] { workerLoop(); }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread to be had now: the work waits for a running thread.
    return false;
  }
}

void CallPool::armWake() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, wakeFd_, &ev);
}

PoolTask* CallPool::takeSubmitted() {
  uint64_t count = 0;
  bool took = ::read(wakeFd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  armWake();  // the next count wakes the next thread
  if (!took) return nullptr;
  MutexLock lock(mu_);
  if (submitted_.empty()) return nullptr;
  PoolTask* task = submitted_.front();
  submitted_.pop_front();
  return task;
}

void CallPool::workerLoop() {
  bool arriving = true;
  for (;;) {
    int timeout = -1;
    {
      MutexLock lock(mu_);
      if (arriving) {
        --starting_;
        arriving = false;
      }
      if (stopping_) break;
      // The last waiting thread waits without a timeout, so that an idle
      // pool keeps one thread and wakes none.
      if (++waiting_ > 1) timeout = static_cast<int>(idleTimeout_.count());
    }
    epoll_event ev{};
    int n = ::epoll_wait(epoll_, &ev, 1, timeout);
    {
      MutexLock lock(mu_);
      --waiting_;
      if (stopping_) {
        if (n == 1 && ev.data.ptr == nullptr) armWake();  // wakes the next thread to stop
        break;
      }
      if (n == 0 && waiting_ > 0) break;  // idle, and another thread waits
      if (n <= 0) continue;               // interrupted, or the last thread's timeout
    }
    PoolTask* task = static_cast<PoolTask*>(ev.data.ptr);
    if (task == nullptr) {
      task = takeSubmitted();
      if (task == nullptr) continue;
      handOffs_.fetch_add(1, std::memory_order_relaxed);
    }
    // This thread may now run for long: another one waits meanwhile.
    ensureWaiter();
    task->Run();
  }
  MutexLock lock(mu_);
  --threads_;
  exited_.notify_all();
}

}  // namespace cloudfunction::rpc
