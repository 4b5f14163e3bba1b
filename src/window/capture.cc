// The capture thread: the microphone and the loopback read in turn, one block
// each, every block handed to its own connection (put_audio: written at once
// when the connection is idle, else queued); and the device change.
#include <thread>

#include "platform/audio_block.h"
#include "window/modern_pellamor.h"

namespace pellamor {
namespace {

constexpr std::chrono::seconds kReopenPause{1};

// One source's step of a cycle. Its guard keeps a failing source (a removed
// device, a refused format) from holding up the other one; the recorder's
// read never returns a failure faster than a short back-off, so this cannot spin.
void capture_step(audio::Recorder& recorder, const std::shared_ptr<DeepgramManager>& manager) {
  try {
    const std::vector<float> data = recorder.read(CHUNK_SIZE);
    if (!data.empty() && manager) {
      try {
        manager->put_audio(to_audio_block(data));
      } catch (const QueueFull&) {
        // The connection is not keeping up (or never opened): this block is
        // dropped so that capture and the other source never wait.
      }
    }
  } catch (...) {
  }
}

}  // namespace

void ModernPellamor::_start_processing() {
  if (text_only_mode || !mic.load() || !loopback.load()) {
    queue_status("Text-only mode", status::kAmber);
    return;
  }
  // Whichever start comes second (start-up's or an Apply's) ends the capture
  // the first one began before it starts its own.
  _end_capture();
  recording = true;
  // The end of the window sets capture_closed_ before it clears `recording`;
  // testing the mark after setting the flag means that either that clear comes
  // later (and the thread started below ends by itself) or no capture starts.
  if (capture_closed_) {
    recording = false;
    return;
  }
  recording_thread = BackgroundThread::start([this] { _record_and_mix(); });
  queue_status("Recording", status::kGreen);
}

void ModernPellamor::_end_capture() {
  if (std::shared_ptr<BackgroundThread> running = recording_thread.load(); running && running->is_alive()) {
    recording = false;
    running->join();
  }
}

void ModernPellamor::_record_and_mix() {
  const bool com_initialized = WindowsAudioHelper::initialize_com();
  while (recording && mic.load() && loopback.load()) {
    // Recorder guard: whatever fails here, the recorders are closed (the
    // loopback's first) and opened anew on the current devices after a pause.
    try {
      audio::Backend& devices = audio::backend();
      std::unique_ptr<audio::Recorder> mic_rec = devices.open_recorder(mic.load(), SAMPLING_RATE, 1);
      std::unique_ptr<audio::Recorder> loopback_rec = devices.open_recorder(loopback.load(), SAMPLING_RATE, 1);
      while (recording) {
        capture_step(*mic_rec, mic_dg_manager.load());
        capture_step(*loopback_rec, loopback_dg_manager.load());
      }
      loopback_rec.reset();
      mic_rec.reset();
    } catch (...) {
      std::this_thread::sleep_for(kReopenPause);
    }
  }
  if (com_initialized) WindowsAudioHelper::uninitialize_com();
}

void ModernPellamor::apply_audio_settings() {
  // Any failure is shown as "Settings error"; what was done before it stays.
  try {
    // Held until the new capture has started, so that start-up cannot start
    // one while the old one is ending or the devices are being changed.
    std::lock_guard capture_start(capture_start_mutex_);
    _end_capture();
    const std::string mic_name = mic_dropdown->get();
    const std::shared_ptr<const DeviceMap> mics = available_mics.load();
    mic = mics ? mics->find(mic_name) : nullptr;
    const std::string speaker_name = speaker_dropdown->get();
    const std::shared_ptr<const DeviceMap> speakers = available_speakers.load();
    speaker = speakers ? speakers->find(speaker_name) : nullptr;
    if (audio::Device chosen = speaker.load()) {
      audio::Backend& devices = audio::backend();
      loopback = devices.loopback_by_name(devices.display_name(chosen));
    }
    _start_processing();
    queue_status("Settings applied", status::kGreen);
  } catch (...) {
    queue_status("Settings error", status::kRed);
  }
}

}  // namespace pellamor
