/*
 * Builds a window on unreachable services, then takes over its timers and update queue so that a
 * test decides when things run. SetUp joins the audio start-up, stops the timers, records what was
 * queued and replays it through drain(). The free helpers either turn the Tcl event loop or run
 * the queue directly, so they belong on the thread that owns the interpreter.
 */
#include "support/window_fixture.h"

#include <tcl.h>

#include <algorithm>
#include <thread>

#include "support/fake_audio.h"
#include "support/thread_cpu.h"

namespace pellamor::test {

ServiceSettings unreachable_services() {
  ServiceSettings s;
  // Port 9 (discard) has no listener here: connections are refused at once.
  s.speech.base_url = "wss://127.0.0.1:9";
  s.speech.open_timeout = std::chrono::seconds(2);
  s.speech.close_timeout = std::chrono::seconds(2);
  s.ai.base_url = "https://127.0.0.1:9";
  s.ai.timeout = std::chrono::seconds(2);
  return s;
}

ServiceSettings speech_at(const std::string& base_url) {
  ServiceSettings s = unreachable_services();
  s.speech.base_url = base_url;
  return s;
}

std::shared_ptr<audio::Backend> no_sound_server() {
  auto fake = std::make_shared<FakeAudio>();
  fake->set_unreachable(true);
  return fake;
}

bool run_until(ModernPellamor& window, const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return poll_until(pred, timeout, [&window] {
    // One round of the event loop; the timer wakes us at least every 20 ms.
    window.interp().eval("after 20 {set ::pel_tick 1}; vwait ::pel_tick");
  });
}

std::optional<double> longest_step_until(const std::function<bool()>& settled, std::chrono::milliseconds bound,
                                         StepTime timing) {
  using Clock = std::chrono::steady_clock;
  auto now_ms = [timing] {
    return timing == StepTime::thread_cpu
               ? thread_cpu_ms()
               : std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
  };
  const auto deadline = Clock::now() + bound;
  double longest = 0;
  while (Clock::now() < deadline) {
    const double start = now_ms();
    // TCL_DONT_WAIT returns 0 when nothing is due instead of blocking, so idle waiting is not
    // counted in a step. settled() is asked only after such an empty round.
    const int handled = Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
    longest = std::max(longest, now_ms() - start);
    if (handled) continue;
    if (settled()) return longest;
    // Nothing is due yet: Tk measures long lines on short timers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

bool shows_its_end(ModernPellamor& window, const ui::TextBox& box) {
  tk::Interp& in = window.interp();
  const std::string& t = box.text_path();
  // A Tk text widget ends with a newline of its own at end-1c, so end-2c is the last real
  // character; bbox is empty when that character is not visible.
  return in.call({"winfo", "viewable", t}) == "1" && !in.call({t, "bbox", "end-2c"}).empty();
}

bool lines_measured(ModernPellamor& window, const ui::TextBox& box) {
  return window.interp().call({box.text_path(), "pendingsync"}) == "0";
}

void stop_timers(ModernPellamor& window) {
  for (const auto& id : window.after_ids) window.after_cancel(id);
}

void drain(ModernPellamor& window) {
  for (int i = 0; i < 1000 && !window.gui_update_queue.empty(); ++i) {
    window.process_gui_updates();
  }
  // Stopped again here so that a timer set during the rounds above does not fire later.
  stop_timers(window);
}

void WindowTest::SetUp() {
  audio::set_backend(sound_server());
  window = std::make_unique<ModernPellamor>(services());
  // Start-up queues from its own thread, so the copy taken below is complete only after this join.
  ASSERT_TRUE(window->audio_startup_thread()->join_for(std::chrono::seconds(20)));
  stop_timers(*window);
  startup_updates = take_all(*window);
  // Put back in the same order, so the updates still take effect after being recorded.
  for (const auto& u : startup_updates) window->gui_update_queue.put_nowait(u);
  drain(*window);
}

std::vector<std::string> statuses(const std::vector<GuiUpdate>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) {
    if (u.action == GuiAction::update_status) out.push_back(u.args.at(0));
  }
  return out;
}

std::vector<GuiUpdate> take_all(ModernPellamor& window) {
  std::vector<GuiUpdate> out;
  while (auto u = window.gui_update_queue.get_nowait()) out.push_back(std::move(*u));
  return out;
}

void WindowTest::TearDown() {
  // The window is null if a derived SetUp gave up before making it.
  if (window) {
    window->quit_app();
    window.reset();
  }
}

}  // namespace pellamor::test
