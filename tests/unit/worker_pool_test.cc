/*
 * Tests the pool's limit on parallel tasks, its order, shutdown and handling of exceptions.
 * Blocking tasks are held on a future instead of timed sleeps, and final results are read after
 * shutdown and then join.
 */
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace pellamor {
namespace {

TEST(WorkerPool, RunsAtMostFourTasksAtOnce) {
  WorkerPool pool(4);
  std::atomic<int> running{0}, peak{0}, finished{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  for (int i = 0; i < 12; ++i) {
    pool.submit([&] {
      const int now = ++running;
      int p = peak.load();
      // Raises peak only if now is larger; a failed exchange reloads p, so another task's higher
      // value is kept.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      open.wait();
      --running;
      ++finished;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(running.load(), 4);
  EXPECT_EQ(pool.worker_count(), 4u);
  // Must come before join, which would otherwise wait on tasks still blocked at the gate.
  gate.set_value();
  pool.shutdown();
  pool.join();
  EXPECT_EQ(peak.load(), 4);
  EXPECT_EQ(finished.load(), 12);
}

TEST(WorkerPool, RunsTasksInTheOrderSubmitted) {
  // A single worker appends alone, so order needs no lock, and join comes before it is read.
  WorkerPool pool(1);
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) pool.submit([&order, i] { order.push_back(i); });
  pool.shutdown();
  pool.join();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPool, ShutdownReturnsAtOnceRefusesLaterTasksAndLetsQueuedOnesFinish) {
  WorkerPool pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  // Six tasks on four workers leave two queued.
  for (int i = 0; i < 6; ++i) {
    pool.submit([&] {
      released.wait();
      ++done;
    });
  }
  // The tasks stay blocked until released, so a shutdown that waited for them
  // would not return at all: its wait is bounded here, not timed.
  auto shutting_down = std::async(std::launch::async, [&] { pool.shutdown(); });
  const bool returned = shutting_down.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "shutdown waited for the running tasks";
  // After a timeout shutdown may still be running, so a refusal is expected only once it has
  // returned.
  if (returned) {
    EXPECT_THROW(pool.submit([] {}), std::runtime_error);
  }
  release.set_value();
  shutting_down.wait();
  pool.join();
  EXPECT_EQ(done.load(), 6);
}

TEST(WorkerPool, AFailingTaskDoesNotStopTheNext) {
  WorkerPool pool(1);
  std::atomic<bool> second{false};
  // The only worker must survive this exception to reach the second task.
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.submit([&] { second = true; });
  pool.shutdown();
  pool.join();
  EXPECT_TRUE(second.load());
}

}  // namespace
}  // namespace pellamor
