// Audio start-up on a thread of its own: devices, the two transcription
// connections, the answer client, the device lists, then capture.
#include <algorithm>

#include "window/modern_pellamor.h"

namespace pellamor {
namespace {

// Releases this thread's COM initialisation however the start-up ends.
struct ComRelease {
  ~ComRelease() { WindowsAudioHelper::uninitialize_com(); }
};

}  // namespace

void ModernPellamor::_initialize_audio_with_delay() {
  audio_startup_thread_ = BackgroundThread::start([this] { init(); });
}

void ModernPellamor::init() {
  ComRelease release;
  WindowsAudioHelper::initialize_com();
  // Errors only: a failure that the steps do not handle themselves ends in
  // text-only mode. (An interrupt never reaches this thread.)
  try {
    _detect_audio_devices();
    _initialize_apis();
    queue_gui_update(GuiAction::update_device_dropdowns);
    std::lock_guard capture_start(capture_start_mutex_);
    _start_processing();
  } catch (const std::exception&) {
    text_only_mode = true;
    queue_status("Text-only mode", status::kAmber);
  }
  // What the start-up freed (device lists, the connections' handshakes, the
  // window's building on the GUI thread) goes back to the system now rather
  // than at the first clean-up pass 30 s on, which the peak would not wait for.
  memory_cleanup_pass();
}

void ModernPellamor::_detect_audio_devices() {
  try {
    auto [mics, speakers] = WindowsAudioHelper::get_audio_devices_safe();
    auto mic_map = std::make_shared<const DeviceMap>(std::move(mics));
    auto speaker_map = std::make_shared<const DeviceMap>(std::move(speakers));
    available_mics = mic_map;
    available_speakers = speaker_map;
    audio::Backend& devices = audio::backend();

    if (!mic_map->empty()) {
      // A default that cannot be read falls back to the first listed device.
      try {
        mic = devices.default_capture_device();
        default_mic_name = std::make_shared<const std::string>(devices.display_name(mic.load()));
      } catch (...) {
        const auto& [name, device] = mic_map->entries().front();
        default_mic_name = std::make_shared<const std::string>(name);
        mic = device;
      }
    }

    if (!speaker_map->empty()) {
      // Likewise for the output device and its loopback view; a first listed
      // device without a loopback view leaves loopback unset (text-only mode).
      try {
        speaker = devices.default_output_device();
        default_speaker_name = std::make_shared<const std::string>(devices.display_name(speaker.load()));
        loopback = devices.loopback_by_name(devices.display_name(speaker.load()));
      } catch (...) {
        const auto& [name, device] = speaker_map->entries().front();
        default_speaker_name = std::make_shared<const std::string>(name);
        speaker = device;
        try {
          loopback = devices.loopback_by_name(devices.display_name(device));
        } catch (...) {
        }
      }
    }
  } catch (const std::exception&) {
    text_only_mode = true;
  }
}

void ModernPellamor::_initialize_apis() {
  // Any failure ends this step silently; what was made before stays.
  try {
    auto callback = [this](const std::string& line) { update_transcription(line); };
    auto mic_manager = std::make_shared<DeepgramManager>(deepgram_api, callback, "Candidate", settings_.speech);
    mic_dg_manager = mic_manager;
    mic_manager->start();
    auto loopback_manager =
        std::make_shared<DeepgramManager>(deepgram_api, callback, "Interviewer", settings_.speech);
    loopback_dg_manager = loopback_manager;
    loopback_manager->start();
    gemini_client = std::make_shared<GeminiClient>(gemini_api, settings_.ai);
    // "Connected" only when both connections really opened.
    if (mic_manager->opened() && loopback_manager->opened()) {
      queue_status("Connected", status::kGreen);
    }
  } catch (...) {
  }
}

void ModernPellamor::_update_device_dropdowns() {
  // Filling the lists is best effort: they keep what they showed.
  try {
    const auto fill = [](ui::ComboBox& box, const std::shared_ptr<const DeviceMap>& map,
                         const std::shared_ptr<const std::string>& wanted) {
      if (!map || map->empty()) return;
      const std::vector<std::string> names = map->names();
      box.set_values(names);
      const bool listed = wanted && std::find(names.begin(), names.end(), *wanted) != names.end();
      box.set(listed ? *wanted : names.front());
    };
    fill(*mic_dropdown, available_mics.load(), default_mic_name.load());
    fill(*speaker_dropdown, available_speakers.load(), default_speaker_name.load());
  } catch (...) {
  }
}

}  // namespace pellamor
