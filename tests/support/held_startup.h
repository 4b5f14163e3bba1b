// Holds a window's audio start-up at its connection step: a speech stand-in
// that accepts each transcription connection and never answers its opening
// handshake, until the test releases it. A released connection is dropped, so
// the manager's start() fails at once and start-up goes on with its next step.
// Safe from any thread (the stand-in runs on its own thread).
#pragma once

#include <chrono>
#include <cstddef>

#include <memory>

#include <gtest/gtest.h>

#include "support/fake_audio.h"
#include "support/speech_standin.h"
#include "window/modern_pellamor.h"

namespace pellamor::test {

class HeldStartup {
 public:
  // The connections a window's start-up opens, in order.
  static constexpr std::size_t kMicrophone = 0;
  static constexpr std::size_t kLoopback = 1;

  // Services for the window: speech pointed here, with an opening time-out
  // (kHoldLimit) far beyond any wait of a test, so only release() ends a hold.
  ServiceSettings services() const;

  // Waits (bounded) until start-up is held on connection `n`.
  bool wait_held(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const;
  // Lets connection `n` fail at once.
  void release(std::size_t n);
  // Releases the microphone's connection, waits for the loopback's and
  // releases it: start-up then runs to its end. False when the second did
  // not arrive within `within`.
  bool release_both(std::chrono::milliseconds within = std::chrono::seconds(10));

  // How long a hold lasts when a failing test never releases it.
  static constexpr std::chrono::seconds kHoldLimit{20};

 private:
  SpeechStandin speech_{[] {
    SpeechStandin::Config c;
    c.stall_handshake = true;
    return c;
  }()};
};

// A window whose audio start-up is held on the microphone's connection,
// after it has listed the devices of `fake` (script them before SetUp runs).
// TearDown releases both connections and closes the window.
class HeldStartupTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  HeldStartup held;
  std::shared_ptr<FakeAudio> fake = std::make_shared<FakeAudio>();
  std::unique_ptr<ModernPellamor> window;
};

}  // namespace pellamor::test
