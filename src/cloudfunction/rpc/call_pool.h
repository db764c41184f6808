// CallPool: the threads that wait for work and run it.
//
// Idle threads wait in the kernel's readiness notification (one epoll
// instance per pool), so the thread that learns a connection has bytes to
// read is the thread that reads them and runs the call they carry: no
// hand-off on the way. Work is of two kinds, both PoolTasks: a watched
// descriptor that became ready (Watch, one-shot: it is armed again by
// whoever wants the next readiness), and a task handed over with Submit.
//
// Threads grow with work running, not with what is watched: whenever a
// thread leaves the wait to run something and no other thread is left
// waiting, one more is started, so a task that blocks (a handler may run
// for its whole deadline) never keeps the others waiting. When no thread
// can be started, the work stays queued in the kernel (or in the submitted
// queue) until a running thread comes back: everything is served in turn,
// later. Threads idle for longer than the idle timeout exit, down to one,
// which waits without a timeout: an idle pool wakes no thread at all.
//
// RpcConnection (connection.h) is the one user in the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "cloudfunction/errors/error.h"
#include "cloudfunction/rpc/mutex.h"

namespace cloudfunction::rpc {

// A unit of work. The pool calls Run once per readiness or submission; the
// task owns its lifetime (it may delete its owner in Run).
class PoolTask {
 public:
  virtual void Run() = 0;

 protected:
  ~PoolTask() = default;
};

class CallPool {
 public:
  // Idle threads beyond the last exit after idleTimeout without work;
  // maxThreads caps the pool (0: no cap but the system's).
  explicit CallPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30),
                    std::size_t maxThreads = 0);
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  // Stops the pool (see Stop).
  ~CallPool();

  // The pool shared by the whole process; never destroyed, since
  // connections may still be served while the process exits.
  static CallPool& Default();

  // Runs the task on a pool thread, soon: an idle thread takes it.
  void Submit(PoolTask* task);

  // Arms `fd` for one readiness of `events` (EPOLLIN, EPOLLOUT ...): the
  // next time it is ready, `task` runs on a pool thread, once; arm it again
  // for more. The first Watch of a descriptor adds it, later ones re-arm.
  // Fails when the system refuses the registration (out of memory, or of
  // watches allowed).
  [[nodiscard]] errors::Error Watch(int fd, uint32_t events, PoolTask* task, bool first);
  // Stops watching `fd`; its task will not run for it any more, unless that
  // run has already begun.
  void Forget(int fd);

  // Starts a thread that waits, unless one is waiting already, so that the
  // first readiness needs no thread to be created.
  void StartSpare();

  // Wakes every thread, waits until all have exited and refuses new work;
  // tasks still queued are dropped. Watched descriptors stay open (their
  // owners close them). Not to be called from a pool thread.
  void Stop();

  // Counts, for tests and diagnostics.
  std::size_t Threads() const;
  std::size_t WaitingThreads() const;
  // Tasks run by way of Submit: hand-offs from one thread to another.
  uint64_t HandOffs() const { return handOffs_.load(std::memory_order_relaxed); }

 private:
  void workerLoop();
  bool startThread();
  void ensureWaiter();
  PoolTask* takeSubmitted();
  void armWake();

  const std::chrono::milliseconds idleTimeout_;
  const std::size_t maxThreads_;
  const int epoll_;
  const int wakeFd_;  // eventfd: one count per submitted task, plus stop wake-ups

  mutable Mutex mu_;
  std::condition_variable exited_;
  std::size_t threads_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  std::size_t waiting_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;
  std::size_t starting_ CLOUDFUNCTION_GUARDED_BY(mu_) = 0;  // started, not yet arrived
  bool stopping_ CLOUDFUNCTION_GUARDED_BY(mu_) = false;
  std::deque<PoolTask*> submitted_ CLOUDFUNCTION_GUARDED_BY(mu_);
  std::atomic<uint64_t> handOffs_{0};
};

}  // namespace cloudfunction::rpc
