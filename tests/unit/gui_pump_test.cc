// The window right after construction, the GUI update pump and its timers.
#include <gtest/gtest.h>

#include "support/window_fixture.h"

namespace pellamor {
namespace {

using test::WindowTest;

// Exercises the main window's update queue and its three timers, partly through the real event
// loop and partly by calling the handlers directly. The start-up tests build their own window on a
// silent audio backend, which is set before construction; the GuiPump tests use the fixture's
// window. Statuses and transcript lines wait in gui_update_queue until process_gui_updates carries
// them to the widgets, so a queued text is invisible until a run. after_ids keeps one timer id per
// slot, with the pump in slot 0, and comparing ids before and after a step shows which timer was
// armed again.
TEST(MainWindowStart, ShowsInitializingWithThreeTimersAndTheAudioThreadStarted) {
  audio::set_backend(test::no_sound_server());
  ModernPellamor window(test::unreachable_services());
  EXPECT_EQ(window.status_label->text(), "Initializing...");
  EXPECT_EQ(window.status_indicator->text_color(), "#F39C12");
  EXPECT_TRUE(window.is_fully_initialized.load());
  ASSERT_EQ(window.after_ids.size(), 3u);
  for (const auto& id : window.after_ids) {
    // Tcl answers "after info" with the script of a pending timer and raises an error for an
    // unknown id, so a match shows that the timer is still waiting.
    EXPECT_NE(window.interp().call({"after", "info", id}).find("::pel::after"), std::string::npos) << id;
  }
  ASSERT_NE(window.audio_startup_thread(), nullptr);
  EXPECT_FALSE(window.auto_answer_enabled->get());
  EXPECT_DOUBLE_EQ(window.opacity_var->get(), 1.0);
  EXPECT_EQ(window.font_size_var->get(), 11);
  EXPECT_EQ(window.mic_dropdown->state(), "readonly");
  EXPECT_EQ(window.speaker_dropdown->state(), "readonly");
  EXPECT_FALSE(window.default_mic_name.load());
  EXPECT_FALSE(window.recording_thread.load());

  // The queued start-up statuses show only once the event loop runs the pump.
  EXPECT_TRUE(test::run_until(window, [&] { return window.status_label->text() == "Text-only mode"; }));
  EXPECT_EQ(window.status_indicator->text_color(), "#F39C12");
  // No devices is not a failure of start-up: the flag stays clear, and no capture starts.
  EXPECT_FALSE(window.text_only_mode.load());
  EXPECT_EQ(window.mic.load(), nullptr);
  EXPECT_FALSE(window.recording_thread.load());
  window.quit_app();
}

TEST(MainWindowStart, TimersReArmInPlaceSoAfterIdsNeverGrow) {
  audio::set_backend(test::no_sound_server());
  ModernPellamor window(test::unreachable_services());
  // A copy, because re-arming overwrites the slots of the live vector.
  const std::vector<std::string> first = window.after_ids;
  // Counts calls of the predicate, not runs of the pump: the wait ends at the 41st call or at the
  // time limit, and either end is accepted.
  int runs = 0;
  // At most 5 s: the pump (50 ms) re-arms many times, the clean-up (30 s) and
  // the trim (10 s) not yet, each in its own slot.
  test::run_until(window, [&] { return ++runs > 40; }, std::chrono::seconds(5));
  ASSERT_EQ(window.after_ids.size(), 3u);
  // Tcl gives each new timer a fresh id, so a changed slot has fired and re-armed, while an
  // unchanged one is still on its first wait.
  EXPECT_NE(window.after_ids[0], first[0]);
  EXPECT_EQ(window.after_ids[1], first[1]);
  EXPECT_EQ(window.after_ids[2], first[2]);
  window.quit_app();
  // After shutdown nothing re-arms: every id is spent or cancelled.
  for (const auto& id : window.after_ids) {
    EXPECT_THROW(window.interp().call({"after", "info", id}), tk::TclError) << id;
  }
}

class GuiPump : public WindowTest {};

// 25 updates go out as 10, 10 and 5, leaving 15, 5 and 0. The label keeps the last text applied in
// a run, hence s10, s20 and s25.
TEST_F(GuiPump, DrainsAtMostTenPerRunInOrder) {
  for (int i = 1; i <= 25; ++i) window->queue_status("s" + std::to_string(i), status::kGreen);
  const std::size_t expected_left[] = {15, 5, 0};
  const char* expected_status[] = {"s10", "s20", "s25"};
  for (int run = 0; run < 3; ++run) {
    const std::string before = window->after_ids[0];
    window->process_gui_updates();
    EXPECT_EQ(window->gui_update_queue.size(), expected_left[run]);
    EXPECT_EQ(window->status_label->text(), expected_status[run]);
    EXPECT_NE(window->after_ids[0], before) << "the pump re-arms in its own place";
    EXPECT_EQ(window->after_ids.size(), 3u);
  }
}

// The first run applies s1 to s3 and takes s4 off the queue before it fails, so s5 to s10, six
// updates, remain for the second run.
TEST_F(GuiPump, AFailingUpdateIsLostAndEndsTheRun) {
  for (int i = 1; i <= 10; ++i) {
    if (i == 4) {
      window->gui_update_queue.put_nowait(GuiUpdate{GuiAction::update_status, {"s4", "#not-a-colour"}});
    } else {
      window->queue_status("s" + std::to_string(i), status::kGreen);
    }
  }
  const std::string before = window->after_ids[0];
  window->process_gui_updates();
  EXPECT_EQ(window->status_indicator->text_color(), status::kGreen);  // s3's colour; s4's failed
  EXPECT_EQ(window->gui_update_queue.size(), 6u);
  // The pump must re-arm even after a failed update, or the six left would never be shown by the
  // timer.
  EXPECT_NE(window->after_ids[0], before);
  window->process_gui_updates();
  EXPECT_EQ(window->status_label->text(), "s10");
  EXPECT_TRUE(window->gui_update_queue.empty());
}

// Calling the handlers directly stands for their timers firing. With the flag clear they must
// leave the queue alone and arm nothing.
TEST_F(GuiPump, StopsForGoodOnceNotFullyInitialised) {
  window->is_fully_initialized = false;
  window->queue_status("late", status::kGreen);
  const std::vector<std::string> ids = window->after_ids;
  window->process_gui_updates();
  window->_periodic_trim();
  window->_periodic_cleanup();
  EXPECT_EQ(window->gui_update_queue.size(), 1u);
  EXPECT_NE(window->status_label->text(), "late");
  EXPECT_EQ(window->after_ids, ids);
}

TEST_F(GuiPump, TranscriptionCallbackQueuesOnlyNonEmptyLines) {
  window->update_transcription("");
  EXPECT_TRUE(window->gui_update_queue.empty());
  window->update_transcription("[Interviewer]: Hello");
  auto update = window->gui_update_queue.get_nowait();
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, (GuiUpdate{GuiAction::update_display, {"[Interviewer]: Hello"}}));
}

// Each join ends one thread before the next starts, which fixes the queue order; overlapping
// threads could queue in either order. One run then applies both, and the later one stays visible.
TEST_F(GuiPump, StatusesFromSeveralThreadsShowInQueueOrder) {
  std::thread a([&] { window->queue_status("first", status::kAmber); });
  a.join();
  std::thread b([&] { window->queue_status("second", status::kRed); });
  b.join();
  window->process_gui_updates();
  EXPECT_EQ(window->status_label->text(), "second");
  EXPECT_EQ(window->status_indicator->text_color(), status::kRed);
}

}  // namespace
}  // namespace pellamor
