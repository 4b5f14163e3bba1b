// Shutdown in its order, repeated without harm, and while audio start-up
// still runs.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_audio.h"
#include "support/held_startup.h"
#include "support/speech_standin.h"
#include "support/window_fixture.h"

namespace pellamor {
namespace {

using namespace std::chrono_literals;

class Shutdown : public test::WindowTest {};

TEST_F(Shutdown, StopsTimersCaptureAndPoolThenDestroysTheWindow) {
  window->recording = true;
  window->quit_app();
  EXPECT_FALSE(window->is_fully_initialized.load());
  EXPECT_FALSE(window->recording.load());
  EXPECT_FALSE(window->winfo_exists());
  for (const auto& id : window->after_ids) {
    EXPECT_THROW(window->interp().call({"after", "info", id}), tk::TclError) << id;
  }
  EXPECT_THROW(window->executor.submit([] {}), std::runtime_error);
  // Updates queued from now on are never run.
  window->queue_status("late", status::kGreen);
  window->process_gui_updates();
  EXPECT_EQ(window->gui_update_queue.size(), 1u);
}

TEST_F(Shutdown, ASecondCloseRequestDuringTheEventPassAndACallAfterTheWindowIsGone) {
  int closes = 0;
  // A close request waiting in the event queue is handled inside the first run.
  window->after(0, [&] {
    ++closes;
    window->on_closing();
  });
  window->quit_app();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(window->winfo_exists());
  EXPECT_NO_THROW(window->quit_app());
  EXPECT_NO_THROW(window->on_closing());
}

class ShutdownWithConnections : public test::WindowTest {
 protected:
  ServiceSettings services() override { return test::speech_at(speech.base_url()); }
  test::SpeechStandin speech{[] {
    test::SpeechStandin::Config c;
    c.expect_no_auth = true;  // the window runs with empty keys here
    return c;
  }()};
};

TEST_F(ShutdownWithConnections, FinishesBothConnections) {
  ASSERT_TRUE(window->mic_dg_manager.load()->opened());
  ASSERT_TRUE(window->loopback_dg_manager.load()->opened());
  const auto started = std::chrono::steady_clock::now();
  window->quit_app();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(speech.wait_for_end(0, 5s));
  ASSERT_TRUE(speech.wait_for_end(1, 5s));
  for (std::size_t c : {0u, 1u}) {
    const auto r = speech.record(c);
    EXPECT_EQ(r.texts, std::vector<std::string>{R"({"type":"CloseStream"})"});
    EXPECT_TRUE(r.closed_cleanly);
  }
  // Each finish pauses after its close message, one connection after the
  // other. Only a lower bound: a loaded machine makes the close longer, never
  // shorter, so this cannot fail for want of time.
  EXPECT_GE(took, 2 * services().speech.finish_pause);
}

// Audio start-up held while it opens its first connection, with a
// microphone and an output device it would capture once it goes on.
class ShutdownDuringStartup : public test::HeldStartupTest {
 protected:
  void SetUp() override {
    fake->add_capture("mic", "Desk Microphone");
    fake->add_output("spk", "Desk Speakers");
    fake->set_defaults("mic", "spk");
    test::HeldStartupTest::SetUp();
  }
};

TEST_F(ShutdownDuringStartup, NoCaptureStartsAfterQuit) {
  window->quit_app();
  ASSERT_TRUE(held.release_both());
  ASSERT_TRUE(window->audio_startup_thread()->join_for(10s));
  EXPECT_EQ(window->recording_thread.load(), nullptr);
  EXPECT_FALSE(window->recording.load());
  EXPECT_EQ(fake->opens("mic"), 0);
}

TEST_F(ShutdownDuringStartup, DestroyingTheWindowReturnsWhenStartUpGoesOnAfterwards) {
  ModernPellamor* const destroying = window.get();
  std::atomic<bool> destroyed{false};
  // Releases start-up once the destructor has begun (its first step clears
  // is_fully_initialized; the object stays whole while it waits for start-up),
  // and ends the run loudly if the destructor then never returns.
  std::thread releaser([&] {
    test::wait_until([&] { return !destroying->is_fully_initialized.load(); }, 10s);
    held.release_both();
    if (!test::wait_until([&] { return destroyed.load(); }, 20s)) {
      std::fprintf(stderr, "the window's destructor did not return within 20 s\n");
      std::abort();
    }
  });
  window.reset();
  destroyed = true;
  releaser.join();
  EXPECT_EQ(fake->opens("mic"), 0);  // no capture began once the end had begun
}

}  // namespace
}  // namespace pellamor
