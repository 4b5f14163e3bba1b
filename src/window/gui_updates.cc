// The GUI update queue, the status, and the window's three timers.
#include <stdexcept>

#include "window/modern_pellamor.h"

namespace pellamor {
namespace {

constexpr int kPumpDelayMs = 50;
constexpr int kCleanupDelayMs = 30000;
constexpr int kTrimDelayMs = 10000;
constexpr int kUpdatesPerRun = 10;

// after_ids holds one id per timer, in the order arm_timers armed them.
constexpr std::size_t kPumpSlot = 0;
constexpr std::size_t kCleanupSlot = 1;
constexpr std::size_t kTrimSlot = 2;

const std::string& arg(const GuiUpdate& update, std::size_t i) {
  if (update.args.size() <= i) throw std::invalid_argument("GUI update is missing an argument");
  return update.args[i];
}

}  // namespace

void ModernPellamor::queue_gui_update(GuiAction action, std::vector<std::string> args) {
  gui_update_queue.put_nowait(GuiUpdate{action, std::move(args)});
}

void ModernPellamor::queue_status(const std::string& text, const std::string& color) {
  queue_gui_update(GuiAction::update_status, {text, color});
}

void ModernPellamor::_update_status(const std::string& text, const std::string& color) {
  status_label->set_text(text);
  status_indicator->set_text_color(color);
}

void ModernPellamor::update_transcription(const std::string& text) {
  if (!text.empty()) queue_gui_update(GuiAction::update_display, {text});
}

void ModernPellamor::run_gui_update(const GuiUpdate& update) {
  switch (update.action) {
    case GuiAction::update_status:
      _update_status(arg(update, 0), arg(update, 1));
      return;
    case GuiAction::update_display:
      _update_display(arg(update, 0));
      return;
    case GuiAction::update_response_streaming:
      _update_response_streaming(arg(update, 0));
      return;
    case GuiAction::update_device_dropdowns:
      _update_device_dropdowns();
      return;
  }
  throw std::invalid_argument("unknown GUI update");
}

void ModernPellamor::arm_timers() {
  after_ids.push_back(after(kPumpDelayMs, [this] { process_gui_updates(); }));
  after_ids.push_back(after(kCleanupDelayMs, [this] { _periodic_cleanup(); }));
  after_ids.push_back(after(kTrimDelayMs, [this] { _periodic_trim(); }));
}

void ModernPellamor::run_timer(std::size_t slot, int delay_ms, void (ModernPellamor::*timer)(),
                               const std::function<void()>& step) {
  if (!is_fully_initialized) return;  // stopped for good
  try {
    step();
  } catch (...) {
    // Each timer's caller says why its failed step may be dropped.
  }
  // The window may be on its way out; a timer that cannot re-arm stays stopped.
  try {
    if (is_fully_initialized && winfo_exists()) {
      std::string id = after(delay_ms, [this, timer] { (this->*timer)(); });
      if (slot < after_ids.size()) {
        after_ids[slot] = std::move(id);
      } else {
        after_ids.push_back(std::move(id));
      }
    }
  } catch (...) {
  }
}

void ModernPellamor::process_gui_updates() {
  // A failing update is lost and ends this run; the ones not yet taken wait
  // for the next run. Nothing is reported: its missing effect is the trace.
  run_timer(kPumpSlot, kPumpDelayMs, &ModernPellamor::process_gui_updates, [this] {
    for (int i = 0; i < kUpdatesPerRun; ++i) {
      std::optional<GuiUpdate> update = gui_update_queue.get_nowait();
      if (!update) break;
      run_gui_update(*update);
    }
  });
}

void ModernPellamor::_periodic_cleanup() {
  // The clean-up is an optimisation; a failed pass changes nothing visible.
  run_timer(kCleanupSlot, kCleanupDelayMs, &ModernPellamor::_periodic_cleanup, [] { memory_cleanup_pass(); });
}

void ModernPellamor::_periodic_trim() {
  // A failed trim leaves the view longer until the next run.
  run_timer(kTrimSlot, kTrimDelayMs, &ModernPellamor::_periodic_trim, [this] { trim_transcription(); });
}

}  // namespace pellamor
