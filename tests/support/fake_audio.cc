/*
 * Answers audio backend calls from scripted state: the setters write it under one mutex, and the
 * backend calls read it under the same mutex and either answer or throw audio::Error. Recorders
 * keep a reference to the backend that opened them, so it must outlive them. They look up their
 * samples there by device id and report their opening and closing to its event log and counters.
 */
#include "support/fake_audio.h"

#include <thread>

namespace pellamor::test {

audio::Device make_device(audio::DeviceKind kind, const std::string& id, const std::string& description) {
  return std::make_shared<const audio::DeviceInfo>(audio::DeviceInfo{kind, id, description});
}

class FakeRecorder : public audio::Recorder {
 public:
  // log() takes the backend's mutex, so a recorder must be created and destroyed with that mutex
  // free.
  FakeRecorder(FakeAudio& owner, std::string id) : owner_(owner), id_(std::move(id)) {
    owner_.log("open " + id_);
    const int now = ++owner_.open_now_;
    int peak = owner_.peak_open_.load();
    // Raises the peak without a lock. A failed exchange reloads `peak`, so the loop ends once
    // another thread has stored a value at least as high.
    while (now > peak && !owner_.peak_open_.compare_exchange_weak(peak, now)) {
    }
  }
  ~FakeRecorder() override {
    // The count drops before the event is logged, so a test that sees "close" no longer finds this
    // recorder counted.
    --owner_.open_now_;
    owner_.log("close " + id_);
  }
  std::vector<float> read(std::size_t frames) override {
    FakeAudio::Source source;
    std::chrono::milliseconds pace;
    {
      // Source and pace are copied under the lock and used after it, so a source may call the
      // backend without deadlock. Looking them up on each read lets a change take effect from the
      // next read.
      std::lock_guard lock(owner_.mutex_);
      auto it = owner_.sources_.find(id_);
      if (it != owner_.sources_.end()) source = it->second;
      pace = owner_.pace_;
    }
    std::this_thread::sleep_for(pace);
    if (source) return source(frames);
    return std::vector<float>(frames, 0.0f);
  }

 private:
  FakeAudio& owner_;
  std::string id_;
};

void FakeAudio::add_capture(const std::string& id, const std::string& description) {
  std::lock_guard lock(mutex_);
  captures_.push_back(make_device(audio::DeviceKind::capture, id, description));
}

void FakeAudio::add_output(const std::string& id, const std::string& description) {
  std::lock_guard lock(mutex_);
  outputs_.push_back(make_device(audio::DeviceKind::output, id, description));
}

void FakeAudio::set_defaults(const std::string& capture_id, const std::string& output_id) {
  std::lock_guard lock(mutex_);
  default_capture_ = capture_id;
  default_output_ = output_id;
}

void FakeAudio::set_unreadable_name(const std::string& id) {
  std::lock_guard lock(mutex_);
  unreadable_.insert(id);
}

void FakeAudio::set_listing_fails(bool fails) {
  std::lock_guard lock(mutex_);
  listing_fails_ = fails;
}

void FakeAudio::set_unreachable(bool unreachable) {
  std::lock_guard lock(mutex_);
  unreachable_ = unreachable;
}

void FakeAudio::check_reachable() const {
  if (unreachable_) throw audio::Error("Connection refused");
}

void FakeAudio::set_open_fails(const std::string& id, bool fails) {
  std::lock_guard lock(mutex_);
  if (fails) {
    open_fails_.insert(id);
  } else {
    open_fails_.erase(id);
  }
}

void FakeAudio::set_source(const std::string& id, Source source) {
  std::lock_guard lock(mutex_);
  // An empty source brings back silence, since read() tests it before calling.
  sources_[id] = std::move(source);
}

void FakeAudio::set_pace(std::chrono::milliseconds pace) {
  std::lock_guard lock(mutex_);
  pace_ = pace;
}

// Counts attempts, including those that threw because the device was set to fail, but not those
// made while the backend was unreachable.
int FakeAudio::opens(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = opens_.find(id);
  return it == opens_.end() ? 0 : it->second;
}

std::vector<std::string> FakeAudio::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeAudio::log(const std::string& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<audio::Device> FakeAudio::capture_devices() {
  std::lock_guard lock(mutex_);
  check_reachable();
  if (listing_fails_) throw audio::Error("listing failed");
  return captures_;
}

std::vector<audio::Device> FakeAudio::output_devices() {
  std::lock_guard lock(mutex_);
  check_reachable();
  if (listing_fails_) throw audio::Error("listing failed");
  return outputs_;
}

// The default is kept as an id and resolved on each call, so it may be set before its device is
// added. Failing listings do not affect it.
audio::Device FakeAudio::default_capture_device() {
  std::lock_guard lock(mutex_);
  check_reachable();
  for (const auto& d : captures_) {
    if (d->id == default_capture_) return d;
  }
  throw audio::Error("no default capture device");
}

audio::Device FakeAudio::default_output_device() {
  std::lock_guard lock(mutex_);
  check_reachable();
  for (const auto& d : outputs_) {
    if (d->id == default_output_) return d;
  }
  throw audio::Error("no default output device");
}

std::string FakeAudio::display_name(const audio::Device& device) {
  std::lock_guard lock(mutex_);
  check_reachable();
  if (unreadable_.count(device->id)) throw audio::Error("cannot read the name");
  return device->description;
}

// Matches a case-sensitive part of the description, outputs first and in the order added. An
// output "out1" yields a new device "out1.monitor", and that is the id to use for its source, open
// failures and open count.
audio::Device FakeAudio::loopback_by_name(const std::string& name) {
  std::lock_guard lock(mutex_);
  check_reachable();
  for (const auto& out : outputs_) {
    if (out->description.find(name) != std::string::npos) {
      return make_device(audio::DeviceKind::loopback, out->id + ".monitor", out->description);
    }
  }
  for (const auto& cap : captures_) {
    if (cap->description.find(name) != std::string::npos) return cap;
  }
  throw audio::Error("no loopback device for " + name);
}

std::unique_ptr<audio::Recorder> FakeAudio::open_recorder(const audio::Device& device, int, int) {
  {
    std::lock_guard lock(mutex_);
    check_reachable();
    ++opens_[device->id];
    if (open_fails_.count(device->id)) throw audio::Error("cannot open " + device->id);
  }
  // Must stay outside the locked block: the recorder's constructor locks the same mutex, which is
  // not recursive.
  return std::make_unique<FakeRecorder>(*this, device->id);
}

}  // namespace pellamor::test
