// A scriptable audio backend for tests that need exact control over devices
// and recorders: device lists, defaults, names that cannot be read, listings
// and opens that fail, and recorders that deliver generated samples. Safe for
// concurrent use (the capture thread reads while the test changes the script).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace pellamor::test {

audio::Device make_device(audio::DeviceKind kind, const std::string& id, const std::string& description);

class FakeAudio : public audio::Backend {
 public:
  // Samples for one read of n frames from the device with this id; may throw.
  using Source = std::function<std::vector<float>(std::size_t frames)>;

  void add_capture(const std::string& id, const std::string& description);
  void add_output(const std::string& id, const std::string& description);
  void set_defaults(const std::string& capture_id, const std::string& output_id);
  void set_unreadable_name(const std::string& id);
  void set_listing_fails(bool fails);
  // Every call of the backend fails as with no sound server to connect to.
  void set_unreachable(bool unreachable);
  void set_open_fails(const std::string& id, bool fails);
  // Each read sleeps `pace` (real time) and then returns source(n); a constant 0 by default.
  void set_source(const std::string& id, Source source);
  void set_pace(std::chrono::milliseconds pace);

  int opens(const std::string& id) const;
  // Events "open <id>" and "close <id>" in order.
  std::vector<std::string> events() const;
  int open_recorders() const { return open_now_.load(); }
  int peak_open_recorders() const { return peak_open_.load(); }

  std::vector<audio::Device> capture_devices() override;
  std::vector<audio::Device> output_devices() override;
  audio::Device default_capture_device() override;
  audio::Device default_output_device() override;
  std::string display_name(const audio::Device& device) override;
  audio::Device loopback_by_name(const std::string& name) override;
  std::unique_ptr<audio::Recorder> open_recorder(const audio::Device& device, int rate, int channels) override;

 private:
  friend class FakeRecorder;
  void log(const std::string& event);
  // Throws as an unreachable server does, when set so. The caller holds mutex_.
  void check_reachable() const;

  mutable std::mutex mutex_;
  std::vector<audio::Device> captures_, outputs_;
  std::string default_capture_, default_output_;
  std::set<std::string> unreadable_, open_fails_;
  bool listing_fails_ = false;
  bool unreachable_ = false;
  std::map<std::string, Source> sources_;
  std::map<std::string, int> opens_;
  std::vector<std::string> events_;
  std::chrono::milliseconds pace_{2};
  std::atomic<int> open_now_{0}, peak_open_{0};
};

}  // namespace pellamor::test
