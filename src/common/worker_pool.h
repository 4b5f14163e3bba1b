// The window's worker pool: at most a fixed number of threads running tasks
// in the order submitted. shutdown() returns at once and refuses later
// submits; tasks already submitted still run to their end. The owner (the
// process entry) waits for them with join(), which is what keeps the process
// open while an answer request runs. Safe for concurrent access without
// external synchronization.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pellamor {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_workers);
  ~WorkerPool();  // shutdown() then join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task and returns at once. A task's failure is kept by nobody.
  // Throws std::runtime_error after shutdown().
  void submit(std::function<void()> task);
  // Refuses later submits; returns without waiting.
  void shutdown();
  // Waits until every submitted task has run and the workers have ended.
  // Only after shutdown(); call from one thread.
  void join();
  std::size_t worker_count() const;

 private:
  void work();

  const std::size_t max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool shut_down_ = false;
};

}  // namespace pellamor
