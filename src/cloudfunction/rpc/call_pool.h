// The pool of threads that runs calls and connection readers.
//
// A task handed to the pool starts at once: an idle thread takes it, and
// when every thread is busy a new one is started, so no task ever waits
// behind another (a handler may block for its whole deadline). Threads
// that stay idle for a while exit. The RPC server submits every connection
// reader and every dispatched call here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace cloudfunction::rpc {

// A unit of work. The pool calls Run once; the task owns its own lifetime
// (it may delete itself in Run).
class PoolTask {
 public:
  virtual void Run() = 0;

 protected:
  ~PoolTask() = default;
};

class CallPool {
 public:
  // Idle threads exit after idleTimeout without work.
  explicit CallPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  // The pool's threads are detached; a pool must outlive them, so the
  // process-wide pool is never destroyed.
  ~CallPool() = delete;

  // The pool shared by the whole process.
  static CallPool& Default();

  // Starts task on an idle thread, or on a new one when none is idle.
  void Submit(PoolTask* task);
  // Starts one thread that waits idle for the first task, unless one is
  // idle already; it exits after the idle time like any other.
  void StartSpare();

  // Counts, for tests and diagnostics.
  std::size_t Threads() const;
  std::size_t IdleThreads() const;

 private:
  struct Worker;
  void workerLoop(Worker* self, PoolTask* first);
  bool startThread(PoolTask* first);
  Worker* takeRecord();

  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mu_;
  Worker* idle_ = nullptr;  // stack of idle workers, most recently idle first
  std::size_t idleCount_ = 0;
  std::size_t threads_ = 0;
  Worker* spare_ = nullptr;  // records of threads that have exited
  // Spare threads started and not yet arrived, and not yet promised a task.
  std::size_t sparesStarting_ = 0;
  // Tasks that found no idle thread when no new thread could be started;
  // the next thread that finishes its task takes them.
  std::deque<PoolTask*> backlog_;
};

}  // namespace cloudfunction::rpc
