// A first-in first-out queue with an optional capacity, safe for concurrent
// access without external synchronization. It is the hand-over between
// threads: the capture thread puts audio blocks, a sender thread takes them;
// any thread puts GUI updates, the GUI thread takes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace pellamor {

// Thrown by put_nowait when the queue already holds its capacity.
struct QueueFull : std::runtime_error {
  QueueFull() : std::runtime_error("queue full") {}
};

template <typename T>
class BoundedQueue {
 public:
  // capacity 0 means unbounded.
  explicit BoundedQueue(std::size_t capacity = 0) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds item at the tail without waiting. Throws QueueFull, leaving the
  // queue unchanged, when it already holds its capacity.
  void put_nowait(T item) {
    {
      std::lock_guard lock(mutex_);
      if (capacity_ != 0 && items_.size() >= capacity_) throw QueueFull();
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // Waits at most `timeout` until the queue holds an item; takes nothing
  // (get_nowait() takes it). True when one was there. Another taker may have
  // taken it by the time the caller acts, so a get_nowait() after it may still
  // find the queue empty.
  template <typename Rep, typename Period>
  bool wait_not_empty(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, timeout, [&] { return !items_.empty(); });
  }

  // Takes the oldest item without waiting; nothing when the queue is empty.
  std::optional<T> get_nowait() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

}  // namespace pellamor
