// The one bounded wait of the tests: check a condition, do something between
// checks (sleep a little, or run the event loop), give up at the bound. Runs
// on the caller's thread; the condition is only ever called there.
#pragma once

#include <chrono>
#include <functional>

namespace pellamor::test {

// Checks pred() until it holds or `within` has passed, calling between()
// after each check that failed (between() waits a little, or does the work
// that lets pred() come true). Returns whether pred() held; after the bound
// it is asked once more, so a condition met during the last step counts.
bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds within,
                const std::function<void()>& between);

// poll_until that sleeps `every` between checks.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds within = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(2));

}  // namespace pellamor::test
