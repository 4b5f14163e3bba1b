// The handle the window's and the connections' shared objects are held in:
// replaced and read from several threads, with its lock visible to the
// thread sanitizer (this file runs in the sanitizer build as well).
#include "common/shared_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace pellamor {
namespace {

using namespace std::chrono_literals;

// Whoever drops the last owner of a pointee runs its destructor; that
// destructor may reach the handle that held it (a manager stopping its own
// connection, say), so it must run after the handle's lock is released.
struct ReadsTheHandleWhenDestroyed {
  SharedHandle<ReadsTheHandleWhenDestroyed>* handle;
  ~ReadsTheHandleWhenDestroyed() { (void)handle->load(); }
};

TEST(SharedHandle, ThePointeeDroppedByAReplacementMayUseTheHandle) {
  SharedHandle<ReadsTheHandleWhenDestroyed> handle;
  auto replacing = std::async(std::launch::async, [&] {
    const auto make = [&] { return std::make_shared<ReadsTheHandleWhenDestroyed>(&handle); };
    handle.store(make());
    handle.store(make());  // drops the first
    handle = nullptr;      // drops the second
    std::shared_ptr<ReadsTheHandleWhenDestroyed> expected;
    EXPECT_TRUE(handle.compare_exchange_strong(expected, make()));
    expected = make();  // not what the handle holds: the failed exchange below drops it
    EXPECT_FALSE(handle.compare_exchange_strong(expected, nullptr));
    EXPECT_EQ(expected, handle.load());
    EXPECT_EQ(handle.exchange(nullptr), expected);
  });
  // A destructor run under the lock would wait for that lock for good.
  ASSERT_EQ(replacing.wait_for(10s), std::future_status::ready) << "a destructor ran under the handle's lock";
}

// The way the sound backend is made on first use: several threads find the
// handle empty and offer their own; exactly one offer is kept and every
// thread ends up with that one.
TEST(SharedHandle, OfThreadsFillingAnEmptyHandleExactlyOneWins) {
  for (int round = 0; round < 50; ++round) {
    SharedHandle<int> handle;
    constexpr int kThreads = 8;
    std::atomic<int> winners{0};
    std::vector<std::shared_ptr<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::shared_ptr<int> current;  // each found it empty
        auto made = std::make_shared<int>(t);
        if (handle.compare_exchange_strong(current, made)) {
          ++winners;
          current = made;
        }
        seen[t] = current;  // on a loss, what the handle held instead
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    for (const auto& s : seen) ASSERT_EQ(s, handle.load()) << "round " << round;
  }
}

// Like std::atomic<std::shared_ptr>, a pointer to the same object under
// another ownership is not what the handle holds.
TEST(SharedHandle, ComparesOwnershipAsWellAsTheAddress) {
  auto held = std::make_shared<int>(1);
  SharedHandle<int> handle(held);
  std::shared_ptr<int> same_address(std::shared_ptr<int>{}, held.get());  // owns nothing
  EXPECT_FALSE(handle.compare_exchange_strong(same_address, std::make_shared<int>(2)));
  EXPECT_EQ(same_address, held);
  EXPECT_FALSE(same_address.owner_before(held) || held.owner_before(same_address));
  EXPECT_EQ(handle.load(), held);
}

}  // namespace
}  // namespace pellamor
