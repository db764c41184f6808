/*
 * Starts queued jobs in submission order on threads created on demand, with the queue, idle count
 * and thread lists all guarded by one mutex.
 */
#include "worker_pool.h"

#include <algorithm>
#include <utility>

namespace cloudfunction::invoke {

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Moved out so the joins happen without mu_, which run() needs in order to finish.
    threads = std::move(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  joinExited();
  jobs_.push_back(std::move(job));
  // A notified thread stays counted in idle_ until it retakes mu_: with one idle, a second quick
  // Submit finds 1 >= 2 false and starts another thread.
  if (idle_ >= jobs_.size() || threads_.size() >= maxThreads_) {
    ready_.notify_one();
    return;
  }
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::joinExited() {
  for (std::thread::id id : exited_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();  // it has left run(): this returns at once
    threads_.erase(it);
  }
  exited_.clear();
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      // Tested only once the queue is empty, so jobs pending at shutdown still run.
      if (stopping_) return;
      ++idle_;
      bool woken = ready_.wait_for(lock, idleExit_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        exited_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace cloudfunction::invoke
