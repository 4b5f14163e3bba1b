// The audio capture layer against a real, private PulseAudio server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/audio.h"
#include "services/windows_audio_helper.h"
#include "support/pulse_rig.h"

namespace pellamor {
namespace {

using namespace std::chrono_literals;
using audio::Device;
using audio::DeviceKind;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;
constexpr std::size_t kBlock = 512;
constexpr auto kBlockTime = 32ms;

std::vector<std::string> ids(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const Device& d : devices) out.push_back(d->id);
  return out;
}

std::vector<std::string> names(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const Device& d : devices) out.push_back(d->description);
  return out;
}

float peak(const std::vector<float>& samples) {
  float p = 0.0f;
  for (float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { audio::set_backend(audio::make_pulse_backend()); }
  void TearDown() override { audio::set_backend(nullptr); }

  audio::Backend& pulse() { return audio::backend(); }
  std::unique_ptr<audio::Recorder> open(const Device& d) { return pulse().open_recorder(d, kRate, 1); }
  Device mic() { return pulse().default_capture_device(); }

  test::PulseRig rig;
};

TEST_F(PulseAudioTest, ListsDevicesAndDefaultsInServerOrder) {
  rig.add_capture_device("late_mic", "Late Microphone", "mic_feed.monitor");

  const auto captures = pulse().capture_devices();
  EXPECT_EQ(ids(captures), (std::vector<std::string>{"test_mic", "late_mic"}));  // no monitors
  EXPECT_EQ(names(captures), (std::vector<std::string>{"Test Microphone", "Late Microphone"}));
  EXPECT_EQ(captures[0]->kind, DeviceKind::capture);

  const auto outputs = pulse().output_devices();
  EXPECT_EQ(ids(outputs), (std::vector<std::string>{"test_speakers", "mic_feed"}));
  EXPECT_EQ(names(outputs), (std::vector<std::string>{"Test Speakers", "Mic Feed"}));
  EXPECT_EQ(outputs[0]->kind, DeviceKind::output);

  EXPECT_EQ(pulse().default_capture_device()->id, "test_mic");
  EXPECT_EQ(pulse().display_name(pulse().default_capture_device()), "Test Microphone");
  EXPECT_EQ(pulse().default_output_device()->id, "test_speakers");
  EXPECT_EQ(pulse().display_name(pulse().default_output_device()), "Test Speakers");

  const auto [mics, speakers] = WindowsAudioHelper::get_audio_devices_safe();
  EXPECT_EQ(mics.names(), (std::vector<std::string>{"Test Microphone", "Late Microphone"}));
  EXPECT_EQ(speakers.names(), (std::vector<std::string>{"Test Speakers", "Mic Feed"}));
}

TEST_F(PulseAudioTest, DuplicateDescriptionsKeepFirstPlaceAndLaterDevice) {
  rig.add_output_device("second_speakers", "Test Speakers");
  EXPECT_EQ(names(pulse().output_devices()), (std::vector<std::string>{"Test Speakers", "Mic Feed", "Test Speakers"}));
  const auto [mics, speakers] = WindowsAudioHelper::get_audio_devices_safe();
  EXPECT_EQ(speakers.names(), (std::vector<std::string>{"Test Speakers", "Mic Feed"}));
  EXPECT_EQ(speakers.find("Test Speakers")->id, "second_speakers");
}

TEST_F(PulseAudioTest, LoopbackLookupComparesMonitorsFirst) {
  // A capture device whose longer name contains an output device's name.
  rig.add_capture_device("headset_mic", "Test Speakers Headset Microphone", "mic_feed.monitor");
  struct Case {
    std::string name;
    std::optional<DeviceKind> kind;  // nullopt: no match
    std::string id;
    std::string description;
  };
  const Case cases[] = {
      {"Test Speakers", DeviceKind::loopback, "test_speakers.monitor", "Test Speakers"},
      {"Speak", DeviceKind::loopback, "test_speakers.monitor", "Test Speakers"},
      {"Mic Feed", DeviceKind::loopback, "mic_feed.monitor", "Mic Feed"},
      {"Headset", DeviceKind::capture, "headset_mic", "Test Speakers Headset Microphone"},
      {"Test Microphone", DeviceKind::capture, "test_mic", "Test Microphone"},
      {"Monitor of Test Speakers", std::nullopt, "", ""},  // monitors count under their sink's name only
      {"No Such Device", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.kind) {
      EXPECT_THROW(pulse().loopback_by_name(c.name), audio::Error);
      continue;
    }
    const Device found = pulse().loopback_by_name(c.name);
    EXPECT_EQ(found->kind, *c.kind);
    EXPECT_EQ(found->id, c.id);
    EXPECT_EQ(pulse().display_name(found), c.description);
  }
}

// A monitor as the server's default source (what PulseAudio falls back to on a
// machine without a microphone, or what a user may pick) is the loopback view
// of an output device: taken as the microphone, the interviewer would be
// captured twice. The layer reports it as no default capture device.
TEST_F(PulseAudioTest, DefaultCaptureDeviceIsNeverAMonitor) {
  struct Case {
    std::string what;
    std::function<void(const test::PulseRig&)> script;
    std::string default_id;  // empty: no default capture device
    std::string default_name;
    std::vector<std::string> mics;
  };
  const Case cases[] = {
      {"only an output device: the server falls back to its monitor",
       [](const test::PulseRig& r) {
         r.remove_device("mic_feed");  // and test_mic, built on its monitor
         EXPECT_EQ(r.default_source(), "test_speakers.monitor") << "the fault needs this set-up";
       },
       "", "", {}},
      {"a monitor picked while a microphone is there",
       [](const test::PulseRig& r) { r.set_default_source("test_speakers.monitor"); }, "", "",
       {"Test Microphone"}},
      {"a microphone without a description as the default",
       [](const test::PulseRig& r) {
         r.add_capture_device("blank_mic", "", "mic_feed.monitor");
         r.set_default_source("blank_mic");
       },
       "blank_mic", "", {"Test Microphone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::PulseRig own;  // a fresh server per case
    c.script(own);
    if (c.default_id.empty()) {
      EXPECT_THROW(pulse().default_capture_device(), audio::Error);
    } else {
      const Device device = pulse().default_capture_device();
      EXPECT_EQ(device->kind, DeviceKind::capture);
      EXPECT_EQ(device->id, c.default_id);
      EXPECT_EQ(pulse().display_name(device), c.default_name);
    }
    const auto [mics, speakers] = WindowsAudioHelper::get_audio_devices_safe();
    EXPECT_EQ(mics.names(), c.mics);
    for (const auto& [name, device] : mics.entries()) EXPECT_EQ(device->kind, DeviceKind::capture) << name;
    // The monitor still serves as the loopback view of its output device.
    EXPECT_EQ(pulse().loopback_by_name("Test Speakers")->id, "test_speakers.monitor");
  }
}

// Reads both recorders in turn, one block each, until `done()` or the bound.
struct TwoSources {
  std::vector<float> mic;
  std::vector<float> loopback;
};
template <typename Done>
TwoSources read_in_turn(audio::Recorder& mic, audio::Recorder& loopback, Clock::duration bound, Done done) {
  TwoSources got;
  const auto deadline = Clock::now() + bound;
  while (!done() && Clock::now() < deadline) {
    const auto m = mic.read(kBlock);
    const auto l = loopback.read(kBlock);
    EXPECT_EQ(m.size(), kBlock);
    EXPECT_EQ(l.size(), kBlock);
    got.mic.insert(got.mic.end(), m.begin(), m.end());
    got.loopback.insert(got.loopback.end(), l.begin(), l.end());
  }
  return got;
}

TEST_F(PulseAudioTest, SpeechArrivesOnlyOnTheDeviceItWasPlayedInto) {
  const std::string wav = rig.dir() + "/question.wav";
  test::make_speech_wav("What is your greatest strength?", wav);
  auto mic_rec = open(mic());
  auto loop_rec = open(pulse().loopback_by_name("Test Speakers"));
  read_in_turn(*mic_rec, *loop_rec, 300ms, [] { return false; });

  struct Route {
    const char* sink;
    bool to_mic;
  };
  for (const Route route : {Route{"test_speakers", false}, Route{"mic_feed", true}}) {
    SCOPED_TRACE(route.sink);
    auto player = rig.start_wav(route.sink, wav);
    std::optional<Clock::time_point> ended;
    // Keep reading until the speech has been played and 0.5 s more.
    const TwoSources got = read_in_turn(*mic_rec, *loop_rec, 15s, [&] {
      if (!ended && player->wait(0ms) != -1) ended = Clock::now();
      return ended && Clock::now() - *ended > 500ms;
    });
    ASSERT_TRUE(ended) << "paplay did not finish";
    EXPECT_EQ(player->wait(0ms), 0);
    const auto& heard = route.to_mic ? got.mic : got.loopback;
    const auto& quiet = route.to_mic ? got.loopback : got.mic;
    EXPECT_GT(test::rms(heard), 0.01);
    EXPECT_EQ(peak(quiet), 0.0f);
  }
}

TEST_F(PulseAudioTest, SilentOutputKeepsReadsInRealTime) {
  struct Case {
    const char* what;
    bool suspend_output;  // a suspended sink's monitor delivers nothing at all
  };
  for (const Case c : {Case{"idle output", false}, Case{"output delivering nothing", true}}) {
    SCOPED_TRACE(c.what);
    if (c.suspend_output) rig.pactl({"suspend-sink", "test_speakers", "1"});
    auto mic_rec = open(mic());
    auto loop_rec = open(pulse().loopback_by_name("Test Speakers"));
    constexpr int kCycles = 60;
    const auto start = Clock::now();
    int cycles = 0;
    read_in_turn(*mic_rec, *loop_rec, 30s, [&] { return cycles++ == kCycles; });
    const double elapsed = ms_since(start);
    const double audio_ms = kCycles * std::chrono::duration<double, std::milli>(kBlockTime).count();
    // Both sources paced by real audio time, neither stalled: a source that
    // waited a block's time on top of the other's would double the time.
    EXPECT_GT(elapsed, audio_ms * 0.8);
    EXPECT_LT(elapsed, audio_ms * 1.5);
  }
}

TEST_F(PulseAudioTest, RemovedOutputFailsItsReadsWhileMicrophoneFlows) {
  const int module = rig.add_output_device("usb_speakers", "USB Speakers");
  const Device usb_loopback = pulse().loopback_by_name("USB Speakers");
  auto mic_rec = open(mic());
  auto loop_rec = open(usb_loopback);
  read_in_turn(*mic_rec, *loop_rec, 320ms, [] { return false; });

  rig.unload_module(module);
  int mic_reads = 0, loop_ok = 0, loop_failed = 0;
  std::optional<Clock::time_point> first_failure;
  const auto start = Clock::now();
  while (Clock::now() - start < 1500ms) {
    EXPECT_EQ(mic_rec->read(kBlock).size(), kBlock);
    ++mic_reads;
    try {
      loop_rec->read(kBlock);
      ++loop_ok;
      EXPECT_FALSE(first_failure) << "a removed device came back";
    } catch (const audio::Error&) {
      ++loop_failed;
      if (!first_failure) first_failure = Clock::now();
    }
  }
  ASSERT_TRUE(first_failure) << "reads of a removed device kept succeeding";
  EXPECT_LT(std::chrono::duration<double>(*first_failure - start).count(), 1.0);
  EXPECT_GT(mic_reads, 1500 / 32 * 6 / 10);  // the microphone stays near real time

  // Alone, a failing recorder is still rate-limited: no busy loop.
  int failed_alone = 0;
  const auto alone = Clock::now();
  while (Clock::now() - alone < 500ms) {
    EXPECT_THROW(loop_rec->read(kBlock), audio::Error);
    ++failed_alone;
  }
  EXPECT_LE(failed_alone, 500 / 20 + 1);

  EXPECT_THROW(open(usb_loopback), audio::Error);  // a gone device does not open
  EXPECT_THROW(open(pulse().default_output_device()), audio::Error);  // only its loopback records
}

TEST_F(PulseAudioTest, DeadServerFailsReadsAndListingsFast) {
  auto mic_rec = open(mic());
  EXPECT_EQ(mic_rec->read(kBlock).size(), kBlock);
  rig.stop_server();

  int failed = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 300ms) {
    EXPECT_THROW(mic_rec->read(kBlock), audio::Error);
    ++failed;
  }
  EXPECT_LE(failed, 300 / 20 + 1);

  const auto listing = Clock::now();
  EXPECT_THROW(pulse().capture_devices(), audio::Error);
  EXPECT_LT(ms_since(listing), 1000.0);
}

TEST(PulseAudioNoServerTest, EveryCallFailsFast) {
  const char* previous = std::getenv("PULSE_SERVER");
  const std::string saved = previous ? previous : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pellamor/native", 1);
  const auto backend = audio::make_pulse_backend();
  const Device mic = std::make_shared<const audio::DeviceInfo>(
      audio::DeviceInfo{DeviceKind::capture, "test_mic", "Test Microphone"});
  const auto start = Clock::now();
  EXPECT_THROW(backend->capture_devices(), audio::Error);
  EXPECT_THROW(backend->output_devices(), audio::Error);
  EXPECT_THROW(backend->default_capture_device(), audio::Error);
  EXPECT_THROW(backend->default_output_device(), audio::Error);
  EXPECT_THROW(backend->loopback_by_name("Test Speakers"), audio::Error);
  EXPECT_THROW(backend->open_recorder(mic, kRate, 1), audio::Error);
  EXPECT_LT(ms_since(start), 1000.0);

  audio::set_backend(backend);
  const auto [mics, speakers] = WindowsAudioHelper::get_audio_devices_safe();
  EXPECT_TRUE(mics.empty());
  EXPECT_TRUE(speakers.empty());
  audio::set_backend(nullptr);
  if (previous) ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
}

// Threads of this process right now.
std::size_t thread_count() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// A recorder is served by the thread that reads it: opening and reading two
// of them starts no thread, and listings keep working from another thread
// while the owner reads.
TEST_F(PulseAudioTest, RecordersRunOnTheReadingThreadAndListingsWorkFromAnyThread) {
  const Device loopback = pulse().loopback_by_name("Test Speakers");
  const Device microphone = mic();
  const std::size_t before = thread_count();
  auto mic_rec = open(microphone);
  auto loop_rec = open(loopback);
  read_in_turn(*mic_rec, *loop_rec, 10s, [n = 0]() mutable { return n++ == 10; });
  EXPECT_EQ(thread_count(), before);

  std::vector<std::string> listed;
  std::thread lister([&] {
    for (int i = 0; i < 5; ++i) {
      listed.push_back(names(audio::backend().capture_devices()).at(0));
      listed.push_back(audio::backend().loopback_by_name("Mic Feed")->id);
    }
  });
  read_in_turn(*mic_rec, *loop_rec, 10s, [n = 0]() mutable { return n++ == 20; });
  lister.join();
  ASSERT_EQ(listed.size(), 10u);
  for (std::size_t i = 0; i < listed.size(); i += 2) {
    EXPECT_EQ(listed[i], "Test Microphone");
    EXPECT_EQ(listed[i + 1], "mic_feed.monitor");
  }
}

// Plays raw 16-bit samples into a sink at real-time pace; returns at once.
std::unique_ptr<test::ChildProcess> start_s16(const test::PulseRig& rig, const std::string& sink,
                                              const std::vector<std::int16_t>& samples) {
  const std::string path = rig.dir() + "/exact.raw";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  return std::make_unique<test::ChildProcess>(rig.with_server(
      {"pacat", "--playback", "-d", sink, "--raw", "--format=s16le", "--rate=16000", "--channels=1", path}));
}

// Each microphone sample must come out exactly as played, none lost and none
// repeated, while the loopback is read in between and the reader now and then
// takes longer than a block before coming back: the audio of a source that is
// not being read must wait for it.
TEST_F(PulseAudioTest, MicrophoneSamplesArriveExactAndWholeWhenReadInTurn) {
  constexpr std::size_t kPlayed = 30000;  // 1.9 s; sample i is i + 1, so each one tells its place
  constexpr std::size_t kStartCut = 4 * kBlock;
  std::vector<std::int16_t> ramp(kPlayed);
  for (std::size_t i = 0; i < kPlayed; ++i) ramp[i] = static_cast<std::int16_t>(i + 1);
  auto mic_rec = open(mic());
  auto loop_rec = open(pulse().loopback_by_name("Test Speakers"));
  read_in_turn(*mic_rec, *loop_rec, 300ms, [] { return false; });

  auto player = start_s16(rig, "mic_feed", ramp);
  std::vector<std::int16_t> heard;
  std::optional<Clock::time_point> ended;
  const auto deadline = Clock::now() + 15s;
  for (int cycle = 0; Clock::now() < deadline; ++cycle) {
    for (float f : mic_rec->read(kBlock)) heard.push_back(static_cast<std::int16_t>(std::lround(f * 32768.0f)));
    // Every fourth cycle the reader is busy for 40 ms more than a block takes
    // (the microphone's audio then waits about 72 ms for the next read).
    if (cycle % 4 == 3) std::this_thread::sleep_for(40ms);
    EXPECT_EQ(loop_rec->read(kBlock).size(), kBlock);
    if (!ended && player->wait(0ms) != -1) ended = Clock::now();
    if (ended && Clock::now() - *ended > 300ms) break;
  }
  ASSERT_TRUE(ended) << "pacat did not finish";
  ASSERT_EQ(player->wait(0ms), 0);
  // The server may cut the very start of a new playback stream (measured:
  // one fragment); from the first sample that arrived on, nothing may be
  // missing, repeated or changed.
  const auto first = std::find_if(heard.begin(), heard.end(), [](std::int16_t s) { return s != 0; });
  ASSERT_NE(first, heard.end()) << "nothing of the signal arrived";
  const auto from = static_cast<std::size_t>(first - heard.begin());
  const auto start = static_cast<std::size_t>(*first - 1);  // index of the first played sample heard
  ASSERT_LE(start, kStartCut) << "the start of the signal is missing";
  const std::size_t expected = kPlayed - start;
  ASSERT_GE(heard.size() - from, expected) << "the recording ends inside the signal";
  std::size_t differ = 0, first_difference = 0;
  for (std::size_t i = 0; i < expected; ++i) {
    if (heard[from + i] != ramp[start + i] && differ++ == 0) first_difference = i;
  }
  EXPECT_EQ(differ, 0u) << "first at played sample " << start + first_difference << ": heard "
                        << heard[from + first_difference] << ", played " << ramp[start + first_difference];
  EXPECT_TRUE(std::all_of(heard.begin() + static_cast<std::ptrdiff_t>(from + expected), heard.end(),
                          [](std::int16_t s) { return s == 0; }))
      << "samples after the end of the signal";
}

// Audio captured between opening and the first read (here a whole tone and
// the silence after it) is not handed out, however long the first read is in
// coming; a recorder left unread for a while afterwards starts again near the
// present too.
TEST_F(PulseAudioTest, AudioCapturedBeforeTheFirstReadIsDropped) {
  std::vector<float> tone_then_silence(kRate * 6 / 10, 0.0f);
  for (std::size_t i = 0; i < kRate / 2; ++i) {
    tone_then_silence[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / kRate));
  }
  auto mic_rec = open(mic());
  // Returns once the whole signal has been played: the tone ended 100 ms ago.
  rig.play_samples("mic_feed", tone_then_silence, kRate, 1);
  float loudest = 0.0f;
  for (int n = 0; n < 10; ++n) loudest = std::max(loudest, peak(mic_rec->read(kBlock)));
  EXPECT_EQ(loudest, 0.0f) << "stale audio from before the first read was handed out";

  rig.play_samples("mic_feed", tone_then_silence, kRate, 1);  // 600 ms with nobody reading
  int blocks_with_tone = 0;
  for (int n = 0; n < 10; ++n) blocks_with_tone += peak(mic_rec->read(kBlock)) > 0.05f ? 1 : 0;
  // At most the backlog bound (five blocks) of old audio, plus one partly filled.
  EXPECT_LE(blocks_with_tone, 6);
}

// Plays a short tone into `sink` and returns how long until a block of the
// `target` recorder (read in turn with `other`) carries it, in ms.
double tone_latency_ms(test::SamplePlayer& player, audio::Recorder& target, audio::Recorder& other) {
  std::vector<float> tone(kRate / 10);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / kRate);
  player.write(tone);
  const auto sent = Clock::now();
  while (Clock::now() - sent < 3s) {
    const auto got = target.read(kBlock);
    if (peak(got) > 0.05f) return ms_since(sent);
    other.read(kBlock);
  }
  return 1e9;
}

TEST_F(PulseAudioTest, LatencyStaysBoundedWhenRecordersOpenOneAfterAnother) {
  test::SamplePlayer speakers(rig, "test_speakers", kRate, 1);
  test::SamplePlayer mic_feed(rig, "mic_feed", kRate, 1);
  for (const bool loopback_first : {true, false}) {
    SCOPED_TRACE(loopback_first ? "loopback opened first" : "microphone opened first");
    std::unique_ptr<audio::Recorder> mic_rec, loop_rec;
    auto& first = loopback_first ? loop_rec : mic_rec;
    auto& second = loopback_first ? mic_rec : loop_rec;
    auto open_one = [&](std::unique_ptr<audio::Recorder>& rec) {
      rec = open(&rec == &mic_rec ? mic() : pulse().loopback_by_name("Test Speakers"));
    };
    open_one(first);
    first->read(kBlock);
    std::this_thread::sleep_for(1s);  // the first recorder piles up a backlog meanwhile
    open_one(second);
    read_in_turn(*mic_rec, *loop_rec, 2s, [] { return false; });

    // The backlog kept would put a second of old sound before the tone; the
    // bound leaves a loaded machine room and stays well under that second.
    EXPECT_LT(tone_latency_ms(speakers, *loop_rec, *mic_rec), 500.0);
    read_in_turn(*mic_rec, *loop_rec, 300ms, [] { return false; });
    EXPECT_LT(tone_latency_ms(mic_feed, *mic_rec, *loop_rec), 500.0);
  }
}

}  // namespace
}  // namespace pellamor
