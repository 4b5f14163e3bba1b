/*
 * Checks COM start-up with retries, the ordered device map and the device listing against a fake
 * backend, with no real audio hardware and no real waiting. The fixture plugs in three
 * replacements through static setters: the backend, a COM fault and a sleep function that only
 * records its delays. Each test fills in the fake before it calls the helper, because the fake's
 * fields are read during that call, then compares names, device pointers, attempts or waits.
 * Tear-down takes the replacements out again.
 */
#include "services/windows_audio_helper.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "platform/com.h"

namespace pellamor {
namespace {

using audio::Device;
using audio::DeviceInfo;
using audio::DeviceKind;

// Each call makes a new object, and the tests compare pointers, so two devices sharing a name can
// still be told apart.
Device device(const std::string& id, const std::string& name, DeviceKind kind = DeviceKind::capture) {
  return std::make_shared<const DeviceInfo>(DeviceInfo{kind, id, name});
}

// A backend whose listings and defaults the test sets; nullopt/null fails.
class FakeBackend final : public audio::Backend {
 public:
  std::optional<std::vector<Device>> captures;
  std::optional<std::vector<Device>> outputs;
  Device default_capture;
  Device default_output;
  // Matched by address and not owned, so the test must keep the device alive and list that same
  // object.
  std::set<const DeviceInfo*> unreadable;

  std::vector<Device> capture_devices() override { return listing(captures); }
  std::vector<Device> output_devices() override { return listing(outputs); }
  Device default_capture_device() override { return present(default_capture); }
  Device default_output_device() override { return present(default_output); }
  std::string display_name(const Device& d) override {
    if (unreadable.count(d.get()) != 0) throw audio::Error("name unreadable");
    return d->description;
  }
  Device loopback_by_name(const std::string&) override { throw audio::Error("not used"); }
  std::unique_ptr<audio::Recorder> open_recorder(const Device&, int, int) override {
    throw audio::Error("not used");
  }

 private:
  static std::vector<Device> listing(const std::optional<std::vector<Device>>& list) {
    if (!list) throw audio::Error("listing failed");
    return *list;
  }
  static Device present(const Device& d) {
    if (!d) throw audio::Error("no default");
    return d;
  }
};

class WindowsAudioHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    while (com::init_count() > 0) com::CoUninitialize();
    // This hook and the COM fault capture the fixture, so TearDown must clear both before the
    // fixture is destroyed.
    WindowsAudioHelper::set_sleep_for_tests([this](std::chrono::milliseconds ms) { waits.push_back(ms); });
    fake = std::make_shared<FakeBackend>();
    audio::set_backend(fake);
  }
  void TearDown() override {
    com::set_fault(nullptr);
    WindowsAudioHelper::set_sleep_for_tests(nullptr);
    audio::set_backend(nullptr);
    while (com::init_count() > 0) com::CoUninitialize();
  }
  // COM fails for the first `failures` calls (all of them when negative).
  void com_fails(int failures) {
    // The count goes up before the comparison: with failures 2, calls 1 and 2 return E_FAIL and
    // call 3 returns S_OK.
    com::set_fault([this, failures] {
      ++attempts;
      return failures < 0 || attempts <= failures ? com::E_FAIL : com::S_OK;
    });
  }

  std::vector<std::chrono::milliseconds> waits;
  int attempts = 0;
  std::shared_ptr<FakeBackend> fake;
};

struct ComCase {
  int max_retries;
  int failures;  // -1: every call fails
  bool result;
  int attempts;
  int waits;
};

TEST_F(WindowsAudioHelperTest, InitializeComAttemptsAndWaits) {
  // Zero and negative limits make no attempt and return false. With {5, 2} the third attempt
  // succeeds after two waits, one between each pair of attempts.
  const ComCase cases[] = {
      {5, -1, false, 5, 4}, {1, -1, false, 1, 0}, {0, -1, false, 0, 0},
      {-3, -1, false, 0, 0}, {5, 2, true, 3, 2},  {5, 0, true, 1, 0},
  };
  for (const ComCase& c : cases) {
    SCOPED_TRACE("max_retries " + std::to_string(c.max_retries) + ", failures " + std::to_string(c.failures));
    // The hook compares this running count; left over from earlier cases, it would already be past
    // 2 in {5, 2}, and no attempt would fail.
    attempts = 0;
    waits.clear();
    while (com::init_count() > 0) com::CoUninitialize();
    com_fails(c.failures);
    EXPECT_EQ(WindowsAudioHelper::initialize_com(c.max_retries), c.result);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(c.waits, std::chrono::milliseconds(500)));
    EXPECT_EQ(com::init_count(), c.result ? 1 : 0);  // failed attempts are not counted
  }
}

TEST_F(WindowsAudioHelperTest, InitializeComOnInitialisedThreadCountsAgain) {
  EXPECT_EQ(com::CoInitializeEx(com::COINIT_MULTITHREADED), com::S_OK);
  // S_FALSE means COM was already initialised on this thread; it still counts and needs its own
  // release, so the helper's call makes three.
  EXPECT_EQ(com::CoInitialize(), com::S_FALSE);
  EXPECT_TRUE(WindowsAudioHelper::initialize_com());
  EXPECT_EQ(com::init_count(), 3);
  EXPECT_TRUE(waits.empty());
  for (int i = 0; i < 5; ++i) WindowsAudioHelper::uninitialize_com();
  EXPECT_EQ(com::init_count(), 0);  // never below zero
  EXPECT_EQ(com::CoInitialize(), com::S_OK);
}

TEST_F(WindowsAudioHelperTest, ComCountIsPerThread) {
  ASSERT_TRUE(WindowsAudioHelper::initialize_com());
  int other_before = -1;
  int other_after = -1;
  // The count is read inside the new thread, since outside it only this thread's own count is
  // visible; join makes both results ready to read.
  std::thread([&] {
    other_before = com::init_count();
    WindowsAudioHelper::initialize_com();
    other_after = com::init_count();
  }).join();
  EXPECT_EQ(other_before, 0);
  EXPECT_EQ(other_after, 1);
  EXPECT_EQ(com::init_count(), 1);
}

TEST_F(WindowsAudioHelperTest, DeviceMapKeepsFirstPlaceAndLaterDevice) {
  DeviceMap map;
  const Device a1 = device("a1", "A"), b = device("b", "B"), a2 = device("a2", "A");
  map.insert_or_assign("A", a1);
  map.insert_or_assign("B", b);
  // Replaces a1 with a2 but leaves A ahead of B, where it was first inserted.
  map.insert_or_assign("A", a2);
  EXPECT_EQ(map.names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(map.find("A"), a2);
  EXPECT_EQ(map.find("B"), b);
  EXPECT_EQ(map.find("C"), nullptr);
}

TEST_F(WindowsAudioHelperTest, ListsReadableNamedDevicesInOrder) {
  const Device mic = device("m1", "Mic"), blank = device("m2", ""), broken = device("m3", "Broken");
  const Device mic_again = device("m4", "Mic"), headset = device("m5", "Headset");
  const Device speakers = device("s1", "Speakers", DeviceKind::output);
  const Device hdmi = device("s2", "HDMI", DeviceKind::output);
  fake->captures = std::vector<Device>{mic, blank, broken, mic_again, headset};
  fake->outputs = std::vector<Device>{speakers, hdmi};
  // Reading its name throws, which must skip this one device and not end the listing.
  fake->unreadable.insert(broken.get());
  fake->default_capture = headset;

  const auto [mics, outs] = WindowsAudioHelper::get_audio_devices_safe();
  // Five captures give two names: blank and broken drop out, and mic_again takes over the place
  // mic opened.
  EXPECT_EQ(mics.names(), (std::vector<std::string>{"Mic", "Headset"}));
  EXPECT_EQ(mics.find("Mic"), mic_again);
  EXPECT_EQ(outs.names(), (std::vector<std::string>{"Speakers", "HDMI"}));
  EXPECT_EQ(com::init_count(), 1);  // initialised, not released
}

TEST_F(WindowsAudioHelperTest, FailedListingFallsBackToDefault) {
  const Device fallback_mic = device("m", "Default Mic");
  fake->captures.reset();
  fake->default_capture = fallback_mic;
  fake->outputs.reset();  // and no default output either
  const auto [mics, outs] = WindowsAudioHelper::get_audio_devices_safe();
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics.find("Default Mic"), fallback_mic);
  EXPECT_TRUE(outs.empty());
}

TEST_F(WindowsAudioHelperTest, DefaultEnteredUnderEmptyName) {
  const Device nameless = device("m", "");
  const Device nameless_out = device("s", "", DeviceKind::output);
  // The listing leaves out a device without a name, so the entry found below comes from the
  // default.
  fake->captures = std::vector<Device>{nameless};
  fake->outputs = std::vector<Device>{nameless_out};
  fake->default_capture = nameless;
  fake->default_output = nameless_out;
  const auto [mics, outs] = WindowsAudioHelper::get_audio_devices_safe();
  EXPECT_EQ(mics.names(), std::vector<std::string>{""});
  EXPECT_EQ(mics.find(""), nameless);
  EXPECT_EQ(outs.find(""), nameless_out);
}

TEST_F(WindowsAudioHelperTest, UnreadableDefaultLeavesMapEmpty) {
  const Device broken = device("m", "Broken");
  // Both listings succeed but are empty, so the defaults are tried: reading the capture default's
  // name throws, and there is no output default.
  fake->captures = std::vector<Device>{};
  fake->outputs = std::vector<Device>{};
  fake->default_capture = broken;
  fake->unreadable.insert(broken.get());
  const auto [mics, outs] = WindowsAudioHelper::get_audio_devices_safe();
  EXPECT_TRUE(mics.empty());
  EXPECT_TRUE(outs.empty());
}

TEST_F(WindowsAudioHelperTest, ListsEvenWhenComFails) {
  com_fails(-1);
  fake->captures = std::vector<Device>{device("m", "Mic")};
  fake->outputs.reset();
  const auto [mics, outs] = WindowsAudioHelper::get_audio_devices_safe();
  EXPECT_EQ(mics.names(), std::vector<std::string>{"Mic"});
  EXPECT_TRUE(outs.empty());
  // The listing call uses a limit of five attempts, with four waits between them, and goes on
  // without COM.
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(waits.size(), 4u);
}

}  // namespace
}  // namespace pellamor
