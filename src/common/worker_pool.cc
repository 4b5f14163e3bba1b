#include "common/worker_pool.h"

namespace pellamor {

WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(max_workers) {}

WorkerPool::~WorkerPool() {
  shutdown();
  join();
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (shut_down_) throw std::runtime_error("cannot schedule new futures after shutdown");
  tasks_.push_back(std::move(task));
  // Threads are made on demand, up to the maximum, as a task finds none idle.
  if (idle_ == 0 && workers_.size() < max_workers_) {
    workers_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  wake_.notify_all();
}

void WorkerPool::join() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return !tasks_.empty() || shut_down_; });
    --idle_;
    if (tasks_.empty()) return;  // shut down and nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    // The pool keeps a task's outcome for nobody: a failure the task does
    // not report itself is dropped here, and the worker takes the next task.
    try {
      task();
    } catch (...) {
    }
    lock.lock();
  }
}

}  // namespace pellamor
