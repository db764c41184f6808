// Threads for the local host's HTTP front: each whole request is served on
// one of them (a call to the function may take its whole deadline). Threads
// are started as requests need them, up to a limit, and end after a while
// idle; requests beyond the limit wait their turn in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cloudfunction::invoke {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, std::chrono::milliseconds idleExit)
      : maxThreads_(maxThreads), idleExit_(idleExit) {}
  // Runs the jobs already submitted, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);

 private:
  void run();
  void joinExited();  // under mu_

  const size_t maxThreads_;
  const std::chrono::milliseconds idleExit_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> exited_;  // threads that ended, to be joined
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace cloudfunction::invoke
