#include "cloudfunction/rpc/call_pool.h"

#include <pthread.h>

namespace cloudfunction::rpc {

// An idle thread waits on its own condition variable, so a hand-off wakes
// exactly the thread that takes the task. Records belong to the pool and
// are reused by later threads, never freed: a hand-off can therefore
// notify after releasing the pool's lock, and the woken thread does not
// wait for that lock. Fields are only touched under the pool's lock.
struct CallPool::Worker {
  std::condition_variable wake;
  PoolTask* task = nullptr;
  Worker* prev = nullptr;  // towards the top of the idle stack
  Worker* next = nullptr;
};

CallPool::CallPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

CallPool& CallPool::Default() {
  static CallPool* pool = new CallPool();
  return *pool;
}

void CallPool::Submit(PoolTask* task) {
  std::unique_lock lock(mu_);
  if (Worker* w = idle_) {
    idle_ = w->next;
    if (idle_) idle_->prev = nullptr;
    w->next = nullptr;
    --idleCount_;
    w->task = task;
    lock.unlock();
    w->wake.notify_one();
    return;
  }
  if (sparesStarting_ > 0) {
    // A spare thread is on its way; it takes the task when it gets there.
    --sparesStarting_;
    backlog_.push_back(task);
    return;
  }
  ++threads_;
  lock.unlock();
  if (startThread(task)) return;
  lock.lock();
  --threads_;
  if (threads_ > 0) {
    backlog_.push_back(task);
    return;
  }
  // No thread at all and none can be started: the task still runs.
  lock.unlock();
  task->Run();
}

void CallPool::StartSpare() {
  {
    std::lock_guard lock(mu_);
    if (idleCount_ > 0 || sparesStarting_ > 0) return;
    ++threads_;
    ++sparesStarting_;
  }
  if (startThread(nullptr)) return;
  std::unique_lock lock(mu_);
  --threads_;
  if (sparesStarting_ > 0) {
    --sparesStarting_;
    return;
  }
  // A task was promised to the thread that could not start: it goes the
  // way Submit sends a task when no thread can be started.
  if (backlog_.empty() || threads_ > 0) return;
  PoolTask* task = backlog_.front();
  backlog_.pop_front();
  lock.unlock();
  task->Run();
}

bool CallPool::startThread(PoolTask* first) {
  struct Start {
    CallPool* pool;
    PoolTask* task;
  };
  auto* start = new Start{this, first};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        Start s = *static_cast<Start*>(arg);
        delete static_cast<Start*>(arg);
        Worker* self = s.pool->takeRecord();
        s.pool->workerLoop(self, s.task);
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

void CallPool::workerLoop(Worker* self, PoolTask* task) {
  bool spare = task == nullptr;
  for (;;) {
    if (task != nullptr) task->Run();
    std::unique_lock lock(mu_);
    if (spare) {
      // Arrived: no longer promised to a task that comes in meanwhile.
      spare = false;
      if (sparesStarting_ > 0) --sparesStarting_;
    }
    if (!backlog_.empty()) {
      task = backlog_.front();
      backlog_.pop_front();
      continue;
    }
    self->next = idle_;
    self->prev = nullptr;
    if (idle_) idle_->prev = self;
    idle_ = self;
    ++idleCount_;
    while (self->task == nullptr) {
      if (self->wake.wait_for(lock, idleTimeout_) == std::cv_status::timeout &&
          self->task == nullptr) {
        if (self->prev)
          self->prev->next = self->next;
        else
          idle_ = self->next;
        if (self->next) self->next->prev = self->prev;
        --idleCount_;
        --threads_;
        self->next = spare_;
        spare_ = self;
        return;
      }
    }
    task = self->task;
    self->task = nullptr;
  }
}

CallPool::Worker* CallPool::takeRecord() {
  std::lock_guard lock(mu_);
  if (Worker* w = spare_) {
    spare_ = w->next;
    w->next = w->prev = nullptr;
    return w;
  }
  return new Worker();
}

std::size_t CallPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t CallPool::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idleCount_;
}

}  // namespace cloudfunction::rpc
