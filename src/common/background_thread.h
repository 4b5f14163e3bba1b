// A thread that never holds the process open (it runs detached) and whose end
// can still be awaited, with or without a bound. The body must keep alive
// whatever it uses. Safe for concurrent access without external synchronization.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace pellamor {

class BackgroundThread {
 public:
  // Starts body on a new detached thread. Throws std::system_error when the
  // thread cannot be made.
  static std::shared_ptr<BackgroundThread> start(std::function<void()> body);

  bool is_alive() const;
  void join() const;
  // True when the thread ended within timeout.
  bool join_for(std::chrono::milliseconds timeout) const;

 private:
  std::shared_future<void> done_;
};

}  // namespace pellamor
