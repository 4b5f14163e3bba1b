// A main window for in-process GUI tests: services pointed at ports where
// nothing listens (unless a test gives its own), a sound server the test
// chooses, and helpers that run the event loop until a condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "support/wait.h"
#include "window/modern_pellamor.h"

namespace pellamor::test {

// Speech and AI addresses on a loopback port that refuses connections.
ServiceSettings unreachable_services();
// The same, but with the speech service at base_url.
ServiceSettings speech_at(const std::string& base_url);

// An audio backend whose every call fails as with no sound server.
std::shared_ptr<audio::Backend> no_sound_server();

// Runs the window's event loop until pred() holds or timeout passes; returns pred().
bool run_until(ModernPellamor& window, const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How a step is timed: by the wall clock (what a user waits), or by the CPU
// time this thread spent in it (the work done, which other processes on a busy
// machine do not stretch).
enum class StepTime { wall, thread_cpu };
// Runs the window's event loop one step (one Tcl_DoOneEvent) at a time until
// nothing is due and settled() holds; returns the longest step in ms, or
// nothing when that did not happen within the bound (wall time).
std::optional<double> longest_step_until(const std::function<bool()>& settled,
                                         std::chrono::milliseconds bound = std::chrono::seconds(60),
                                         StepTime timing = StepTime::wall);
// The box is on screen and shows its last character.
bool shows_its_end(ModernPellamor& window, const ui::TextBox& box);
// Tk has measured the height of every line of the box (it does so in the
// background, a part of a long line at a time).
bool lines_measured(ModernPellamor& window, const ui::TextBox& box);

// Cancels the window's timers so a test can run the pump itself.
void stop_timers(ModernPellamor& window);
// Runs process_gui_updates until the queue is empty (bounded).
void drain(ModernPellamor& window);

// A window whose audio start-up has finished, with its timers stopped and its
// queue drained: the test drives everything itself.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Override to choose the audio backend before the window is made.
  virtual std::shared_ptr<audio::Backend> sound_server() { return no_sound_server(); }
  virtual ServiceSettings services() { return unreachable_services(); }

  std::unique_ptr<ModernPellamor> window;
  // What the audio start-up queued, in order (run by SetUp's drain).
  std::vector<GuiUpdate> startup_updates;
};

// The status texts among updates, in order.
std::vector<std::string> statuses(const std::vector<GuiUpdate>& updates);
// Takes everything queued so far, in order, without running it.
std::vector<GuiUpdate> take_all(ModernPellamor& window);

}  // namespace pellamor::test
