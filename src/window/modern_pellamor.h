// The main window: owner of all state of the assistant window — the flags and
// device handles that the GUI thread, the audio start-up thread, the capture
// thread and the worker threads share, the GUI update queue, the worker pool,
// the two transcription connections, the answer client, the widgets and the
// timers. Made once per process on the GUI thread; not copyable.
//
// Which threads use this object, and until when:
//   - the GUI thread, which makes it: every method unless its comment says
//     otherwise (widget commands, timers, GUI updates, quit_app, destructor);
//   - the audio start-up thread (init): from complete_initialization until
//     init returns;
//   - the capture thread (_record_and_mix): from _start_processing until it
//     finds `recording` cleared; never more than one (capture_start_mutex_);
//   - the connections' receive threads (update_transcription, through each
//     DeepgramManager's callback): until that connection is stopped (one
//     that start-up opens after quit_app runs until the process ends);
//   - the worker pool's threads (answer requests): until their request ends.
// The shipped process never destroys this object: quit_app leaves the event
// loop and destroys the Tk window, the threads above may still run, and the
// object stays until the process exits. Tests destroy it: the destructor
// first ends the start-up thread, the capture thread, both connections and
// the worker pool, so no thread uses the object once its fields go.
//
// Fields that another thread touches are atomic (or guarded, as said) and
// name their threads; everything else (widgets, variables, timers) is the
// GUI thread's. One file per concern: layout.cc, audio_startup.cc,
// capture.cc, gui_updates.cc, transcript_view.cc, answers.cc, resume.cc,
// shutdown.cc.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/background_thread.h"
#include "common/worker_pool.h"
#include "platform/audio.h"
#include "common/shared_handle.h"
#include "platform/ui_widgets.h"
#include "platform/ui_window.h"
#include "services/deepgram_manager.h"
#include "services/gemini_client.h"
#include "services/windows_audio_helper.h"
#include "window/gui_update.h"

namespace pellamor {

// Where the window's service objects connect; the build's settings by default.
// Tests point them elsewhere.
struct ServiceSettings {
  DeepgramSettings speech;
  GeminiSettings ai;
};

// The colours of the status indicator. The status texts are written where
// each status arises (queue_status in the window file of that concern; the
// start-up ones in layout.cc and complete_initialization()).
namespace status {
inline constexpr const char* kGreen = "#2ECC71";
inline constexpr const char* kAmber = "#F39C12";
inline constexpr const char* kRed = "#E74C3C";
}  // namespace status

class ModernPellamor : public ui::MainWindow {
 public:
  explicit ModernPellamor(ServiceSettings settings = {});
  ~ModernPellamor() override;

  void enable_all_controls();
  void complete_initialization();
  void _setup_sleek_gui();
  void update_opacity(double value);
  void update_font_size(double value);
  void _initialize_audio_with_delay();
  void init();                    // audio start-up thread
  void _detect_audio_devices();   // audio start-up thread
  void _update_device_dropdowns();
  void _initialize_apis();        // audio start-up thread
  // Starts the capture thread, first ending one still running, or queues
  // "Text-only mode". Starts nothing once quit_app or the destructor began.
  // Audio start-up thread or GUI thread; the caller holds capture_start_mutex_.
  void _start_processing();
  void _record_and_mix();         // capture thread
  // Holds capture_start_mutex_ from the old capture's end to the new start.
  void apply_audio_settings();
  void _update_status(const std::string& text, const std::string& color);
  void update_transcription(const std::string& text);  // any thread (receive threads)
  void _update_display(const std::string& text);
  void generate_answer();
  void _update_response_streaming(const std::string& chunk);
  void upload_resume();
  void toggle_auto_answer();
  void clear_all();
  void process_gui_updates();
  void _periodic_cleanup();
  void _periodic_trim();
  void trim_transcription();
  void quit_app();
  void on_closing();

  // Puts a GUI update into gui_update_queue. Any thread.
  void queue_gui_update(GuiAction action, std::vector<std::string> args = {});
  void queue_status(const std::string& text, const std::string& color);

  // ---- state, in the order the constructor sets it
  // Capture wanted: set and cleared by start-up and GUI under capture_start_mutex_,
  // also cleared by quit_app and the destructor; the capture thread reads it.
  std::atomic<bool> recording{false};
  GuiUpdateQueue gui_update_queue;     // any thread puts; GUI thread takes
  std::atomic<bool> generating_response{false};  // GUI tests and sets; worker clears
  std::string resume_text;
  std::string company_background;
  std::unique_ptr<ui::BoolVar> auto_answer_enabled;
  std::unique_ptr<ui::DoubleVar> opacity_var;
  std::unique_ptr<ui::IntVar> font_size_var;
  // Written by the audio start-up thread, read on the GUI thread; replaced whole.
  SharedHandle<const DeviceMap> available_mics;
  SharedHandle<const DeviceMap> available_speakers;
  // Written by start-up and the GUI thread (only while no capture runs); read by the capture thread.
  std::atomic<audio::Device> mic;
  std::atomic<audio::Device> speaker;
  std::atomic<audio::Device> loopback;
  std::atomic<bool> text_only_mode{false};  // start-up thread sets; start-up/GUI read
  WorkerPool executor{4};
  // Written by the start-up thread; read by the capture, worker and GUI threads.
  SharedHandle<DeepgramManager> mic_dg_manager;
  SharedHandle<DeepgramManager> loopback_dg_manager;
  SharedHandle<GeminiClient> gemini_client;
  std::optional<std::string> last_speaker;
  // Widgets kept as fields (made by _setup_sleek_gui).
  std::unique_ptr<ui::Label> status_indicator;
  std::unique_ptr<ui::Label> status_label;
  std::unique_ptr<ui::PanedWindow> main_vertical_paned;
  std::unique_ptr<ui::PanedWindow> horizontal_paned;
  std::unique_ptr<ui::TextBox> transcription_text;
  std::unique_ptr<ui::TextBox> response_text;
  std::unique_ptr<ui::Button> generate_btn;
  std::unique_ptr<ui::Button> clear_btn;
  std::unique_ptr<ui::Button> upload_btn;
  std::unique_ptr<ui::Switch> auto_switch;
  std::unique_ptr<ui::ComboBox> mic_dropdown;
  std::unique_ptr<ui::ComboBox> speaker_dropdown;
  std::unique_ptr<ui::TextBox> context_text;
  std::unique_ptr<ui::Label> font_size_label;
  std::unique_ptr<ui::Label> resume_label;
  std::atomic<bool> is_fully_initialized{false};  // GUI thread; atomic for the timers' tests
  std::vector<std::string> after_ids;
  // Set later: start-up thread writes, GUI thread reads (after the hand-over).
  SharedHandle<const std::string> default_mic_name;
  SharedHandle<const std::string> default_speaker_name;
  // The last capture thread started: start-up or GUI thread writes it under
  // capture_start_mutex_; those threads and the destructor read it.
  SharedHandle<BackgroundThread> recording_thread;

  // ---- for tests and the process entry
  // The audio start-up thread of this window (ends by itself).
  std::shared_ptr<BackgroundThread> audio_startup_thread() const { return audio_startup_thread_.load(); }
  const ServiceSettings& service_settings() const { return settings_; }
  // The layout's other widgets (frames, unnamed labels, sliders), in creation order.
  const std::vector<std::unique_ptr<ui::Widget>>& layout_widgets() const { return layout_widgets_; }
  // A layout widget by its name in the layout (e.g. "header_frame", "opacity_slider"); null if none.
  ui::Widget* layout_widget(const std::string& name) const;

 private:
  friend class WindowLayout;
  void run_gui_update(const GuiUpdate& update);
  // Clears `recording` and waits for the capture thread when one is running;
  // leaves `recording` alone otherwise. The caller holds capture_start_mutex_.
  void _end_capture();
  // Arms the pump, the clean-up and the trim timer for their first run, their
  // ids in that order in after_ids.
  void arm_timers();
  // One run of a timer: nothing once the window has stopped for good; else
  // the step (a failing step is swallowed: each timer says why that is safe),
  // then the timer re-armed in place of its previous id in after_ids.
  void run_timer(std::size_t slot, int delay_ms, void (ModernPellamor::*timer)(), const std::function<void()>& step);
  // Keeps a layout widget alive for the window's life and names it.
  template <typename W>
  W& keep(const std::string& name, std::unique_ptr<W> widget) {
    W& ref = *widget;
    layout_names_.push_back(name);
    layout_widgets_.push_back(std::move(widget));
    return ref;
  }

  const ServiceSettings settings_;
  std::vector<std::unique_ptr<ui::Widget>> layout_widgets_;
  std::vector<std::string> layout_names_;
  SharedHandle<BackgroundThread> audio_startup_thread_;
  // Serialises the capture starts of the start-up thread and of Apply (GUI
  // thread), so that a capture thread starts only after the last one ended.
  // Held while waiting for a capture thread; the capture thread never takes it.
  std::mutex capture_start_mutex_;
  // Set by quit_app and the destructor (GUI thread) before they clear
  // `recording`; read by _start_processing. Never cleared.
  std::atomic<bool> capture_closed_{false};
  // Set while the answer box holds the placeholder that generate_answer put there.
  bool placeholder_shown_ = false;
};

// The memory clean-up pass: returns freed heap memory to the system.
void memory_cleanup_pass();

}  // namespace pellamor
