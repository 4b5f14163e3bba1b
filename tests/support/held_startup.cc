#include "support/held_startup.h"

#include "support/window_fixture.h"

namespace pellamor::test {

ServiceSettings HeldStartup::services() const {
  ServiceSettings s = speech_at(speech_.base_url());
  s.speech.open_timeout = kHoldLimit;
  return s;
}

bool HeldStartup::wait_held(std::size_t n, std::chrono::milliseconds within) const {
  return speech_.wait_for_connections(n + 1, within);
}

void HeldStartup::release(std::size_t n) { speech_.drop(n); }

bool HeldStartup::release_both(std::chrono::milliseconds within) {
  release(kMicrophone);
  if (!wait_held(kLoopback, within)) return false;
  release(kLoopback);
  return true;
}

void HeldStartupTest::SetUp() {
  audio::set_backend(fake);
  window = std::make_unique<ModernPellamor>(held.services());
  stop_timers(*window);
  ASSERT_TRUE(held.wait_held(HeldStartup::kMicrophone));
}

void HeldStartupTest::TearDown() {
  held.release_both();
  // GoogleTest runs TearDown even after SetUp failed, so there may be no window to close.
  if (window) {
    window->quit_app();
    window.reset();
  }
}

}  // namespace pellamor::test
