#include "services/windows_audio_helper.h"

#include <atomic>
#include <memory>
#include <thread>

#include "platform/com.h"
#include "common/shared_handle.h"

namespace pellamor {
namespace {

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Wait between two attempts to initialise COM.
constexpr std::chrono::milliseconds kComRetryWait{500};

// The sleep used between attempts; replaced by tests, read by any thread.
SharedHandle<const SleepFn> g_sleep;

void sleep_between_attempts() {
  if (auto sleep = g_sleep.load(); sleep && *sleep) {
    (*sleep)(kComRetryWait);
  } else {
    std::this_thread::sleep_for(kComRetryWait);
  }
}

// Enters every listed device that has a readable, non-empty display name.
// A listing that fails leaves `map` as it is.
template <typename ListFn>
void enter_listed(DeviceMap& map, ListFn list) {
  audio::Backend* audio = nullptr;
  std::vector<audio::Device> devices;
  try {
    audio = &audio::backend();
    devices = list(*audio);
  } catch (...) {
    // Discovery never fails because of a listing: the caller offers what it found.
    return;
  }
  for (const audio::Device& device : devices) {
    std::string name;
    try {
      name = audio->display_name(device);
    } catch (...) {
      // A device whose name cannot be read cannot be offered by name; skip it.
      continue;
    }
    if (!name.empty()) map.insert_or_assign(name, device);
  }
}

// Enters the default device under its display name, even an empty one.
template <typename DefaultFn>
void enter_default(DeviceMap& map, DefaultFn get_default) {
  try {
    audio::Backend& audio = audio::backend();
    audio::Device device = get_default(audio);
    const std::string name = audio.display_name(device);
    map.insert_or_assign(name, std::move(device));
  } catch (...) {
    // No default (or no readable one) simply means nothing to offer.
  }
}

}  // namespace

void DeviceMap::insert_or_assign(const std::string& name, audio::Device device) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = std::move(device);
      return;
    }
  }
  entries_.emplace_back(name, std::move(device));
}

audio::Device DeviceMap::find(const std::string& name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return entry.second;
  }
  return nullptr;
}

std::vector<std::string> DeviceMap::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

bool WindowsAudioHelper::initialize_com(int max_retries) {
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    if (com::SUCCEEDED(com::CoInitialize())) return true;
    if (attempt < max_retries - 1) sleep_between_attempts();
  }
  return false;
}

void WindowsAudioHelper::uninitialize_com() { com::CoUninitialize(); }

std::pair<DeviceMap, DeviceMap> WindowsAudioHelper::get_audio_devices_safe() {
  DeviceMap mics;
  DeviceMap speakers;
  // The result does not matter here: listing goes ahead either way, and the
  // calling thread's start-up code releases what it initialised.
  (void)initialize_com();

  enter_listed(mics, [](audio::Backend& audio) { return audio.capture_devices(); });
  enter_listed(speakers, [](audio::Backend& audio) { return audio.output_devices(); });
  if (mics.empty()) {
    enter_default(mics, [](audio::Backend& audio) { return audio.default_capture_device(); });
  }
  if (speakers.empty()) {
    enter_default(speakers, [](audio::Backend& audio) { return audio.default_output_device(); });
  }
  return {std::move(mics), std::move(speakers)};
}

void WindowsAudioHelper::set_sleep_for_tests(std::function<void(std::chrono::milliseconds)> sleep) {
  if (sleep) {
    g_sleep.store(std::make_shared<const SleepFn>(std::move(sleep)));
  } else {
    g_sleep.store(nullptr);
  }
}

}  // namespace pellamor
