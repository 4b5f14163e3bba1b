// A shared_ptr that several threads read and replace whole, guarded by a
// mutex the thread sanitizer can see. It offers the part of
// std::atomic<std::shared_ptr<T>>'s interface the program uses (load, store,
// assignment, exchange, compare_exchange_strong), so a field can hold either.
// Safe for concurrent access without external synchronization. The pointee is
// not guarded: what it allows is the pointee's own business.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace pellamor {

template <typename T>
class SharedHandle {
 public:
  SharedHandle() = default;
  explicit SharedHandle(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;

  // A copy of the pointer held now (empty when nothing is held).
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  operator std::shared_ptr<T>() const { return load(); }

  // Replaces the pointer. The old pointee, if this was its last owner, is
  // destroyed after the lock is released, so its destructor may use this handle.
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  void operator=(std::shared_ptr<T> value) { exchange(std::move(value)); }

  // Replaces the pointer and returns the one held before.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    return value;
  }

  // Stores desired when the handle holds what expected holds (the same
  // pointer sharing the same ownership) and returns true; otherwise copies
  // the held pointer into expected and returns false.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> released;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    if (value_ == expected && !value_.owner_before(expected) && !expected.owner_before(value_)) {
      released = std::exchange(value_, std::move(desired));
      return true;
    }
    released = std::exchange(expected, value_);
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace pellamor
