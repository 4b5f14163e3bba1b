// Shutdown in its order, and repeated without harm.
#include <gtest/gtest.h>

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
  ServiceSettings services() override {
    ServiceSettings s = test::unreachable_services();
    s.speech.base_url = speech.base_url();
    return s;
  }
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
  // Each finish pauses 0.5 s after its close message.
  EXPECT_GE(took, 1s);
}

}  // namespace
}  // namespace pellamor
