// Construction and initialisation of the main window.
#include "window/modern_pellamor.h"

#include <malloc.h>

namespace pellamor {

ModernPellamor::ModernPellamor(ServiceSettings settings) : settings_(std::move(settings)) {
  title("Pellamor");
  geometry("580x920");
  resizable(true, true);
  attributes("-topmost", "1");
  // The state fields before the variables hold their starting values as
  // declared; the three toolkit variables need the interpreter.
  auto_answer_enabled = std::make_unique<ui::BoolVar>(*this, false);
  opacity_var = std::make_unique<ui::DoubleVar>(*this, 1.0);
  font_size_var = std::make_unique<ui::IntVar>(*this, 11);
  _setup_sleek_gui();
  is_fully_initialized = false;
  after_ids.clear();
  complete_initialization();
}

ModernPellamor::~ModernPellamor() {
  // Only tests destroy a window (the process ends without it). Bring every
  // thread that uses this object to its end before the fields go. The mark
  // comes first, so a start-up still running starts no capture once
  // `recording` is cleared; only then is the capture thread's handle final.
  is_fully_initialized = false;
  capture_closed_ = true;
  recording = false;
  if (auto t = audio_startup_thread_.load()) t->join();
  if (auto t = recording_thread.load()) t->join();
  for (auto* m : {&mic_dg_manager, &loopback_dg_manager}) {
    if (auto manager = m->load()) manager->stop();
  }
  executor.shutdown();
  executor.join();
}

void ModernPellamor::enable_all_controls() {
  // Control states are cosmetic; a control that refuses its state keeps the
  // one the layout gave it and initialisation goes on.
  try {
    generate_btn->set_state("normal");
    clear_btn->set_state("normal");
    upload_btn->set_state("normal");
    auto_switch->set_state("normal");
    mic_dropdown->set_state("readonly");
    speaker_dropdown->set_state("readonly");
    transcription_text->set_state("normal");
    response_text->set_state("normal");
    context_text->set_state("normal");
  } catch (...) {
  }
}

void ModernPellamor::complete_initialization() {
  enable_all_controls();
  if (status_label) {
    status_label->set_text("Initializing...");
    status_indicator->set_text_color(status::kAmber);
  }
  _initialize_audio_with_delay();
  arm_timers();
  is_fully_initialized = true;
}

ui::Widget* ModernPellamor::layout_widget(const std::string& name) const {
  for (std::size_t i = 0; i < layout_names_.size(); ++i) {
    if (layout_names_[i] == name) return layout_widgets_[i].get();
  }
  return nullptr;
}

void memory_cleanup_pass() { malloc_trim(0); }

}  // namespace pellamor
