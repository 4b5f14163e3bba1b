/*
 * Both waits share one loop. Its deadline is fixed on the steady clock at entry, so setting the
 * system time does not move it, but a slow pred() or between() can overrun it.
 */
#include "support/wait.h"

#include <thread>

namespace pellamor::test {

bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds within,
                const std::function<void()>& between) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    between();
  }
  return true;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds within, std::chrono::milliseconds every) {
  return poll_until(pred, within, [every] { std::this_thread::sleep_for(every); });
}

}  // namespace pellamor::test
