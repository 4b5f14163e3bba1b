// Per-thread COM set-up and audio device discovery. Stateless: every
// operation works on the calling thread's COM state and on maps of its own,
// so any thread may call them at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace pellamor {

// An insertion-ordered map from display name to device: a repeated name keeps
// its first place and holds the later device.
class DeviceMap {
 public:
  void insert_or_assign(const std::string& name, audio::Device device);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The device under name, or null.
  audio::Device find(const std::string& name) const;
  std::vector<std::string> names() const;
  const std::vector<std::pair<std::string, audio::Device>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, audio::Device>> entries_;
};

class WindowsAudioHelper {
 public:
  // Up to max_retries attempts, 0.5 s apart (no wait after the last). True
  // once COM is initialised for the calling thread.
  static bool initialize_com(int max_retries = 5);
  static void uninitialize_com();
  // (mics, speakers). Never throws for a device or a listing.
  static std::pair<DeviceMap, DeviceMap> get_audio_devices_safe();

  // Test seam for the waits between attempts.
  static void set_sleep_for_tests(std::function<void(std::chrono::milliseconds)> sleep);
};

}  // namespace pellamor
