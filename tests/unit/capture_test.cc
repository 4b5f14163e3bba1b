// The capture loop and the device change against a scripted sound server:
// each source only into its own connection, the guards, the re-open pause,
// and Apply.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_audio.h"
#include "support/held_startup.h"
#include "support/window_fixture.h"

namespace pellamor {
namespace {

using namespace std::chrono_literals;

// The value of the first sample of a block.
int first_sample(const std::string& block) {
  return static_cast<int16_t>(static_cast<uint8_t>(block[0]) | (static_cast<uint8_t>(block[1]) << 8));
}

std::vector<AudioBlock> take_blocks(DeepgramManager& m) {
  std::vector<AudioBlock> out;
  while (auto b = m.audio_queue.get_nowait()) out.push_back(std::move(*b));
  return out;
}

test::FakeAudio::Source constant(float v) {
  return [v](std::size_t n) { return std::vector<float>(n, v); };
}

// Two microphones and two output devices, each with its own constant level;
// the defaults are the desk devices.
std::shared_ptr<test::FakeAudio> desk_and_headset() {
  auto fake = std::make_shared<test::FakeAudio>();
  fake->add_capture("mic", "Desk Microphone");
  fake->add_capture("mic2", "Headset Microphone");
  fake->add_output("spk", "Desk Speakers");
  fake->add_output("spk2", "Headset Earphones");
  fake->set_defaults("mic", "spk");
  fake->set_source("mic", constant(0.25f));
  fake->set_source("spk.monitor", constant(0.5f));
  fake->set_source("mic2", constant(-0.25f));
  fake->set_source("spk2.monitor", constant(-0.5f));
  return fake;
}

class Capture : public test::WindowTest {
 protected:
  std::shared_ptr<audio::Backend> sound_server() override { return fake; }
  DeepgramManager& mic_manager() { return *window->mic_dg_manager.load(); }
  DeepgramManager& loopback_manager() { return *window->loopback_dg_manager.load(); }
  std::vector<std::string> statuses_now() { return test::statuses(test::take_all(*window)); }

  std::shared_ptr<test::FakeAudio> fake = desk_and_headset();
};

TEST_F(Capture, EachSourceGoesOnlyToItsOwnConnection) {
  // Neither connection opened, so nothing drains the queues: each fills to 30.
  ASSERT_TRUE(test::wait_until([&] {
    return mic_manager().audio_queue.size() == AUDIO_QUEUE_MAXSIZE &&
           loopback_manager().audio_queue.size() == AUDIO_QUEUE_MAXSIZE;
  }));
  for (const auto& b : take_blocks(mic_manager())) {
    ASSERT_EQ(b.size(), 1024u);
    EXPECT_EQ(first_sample(b), 8191);
  }
  for (const auto& b : take_blocks(loopback_manager())) {
    ASSERT_EQ(b.size(), 1024u);
    EXPECT_EQ(first_sample(b), 16383);
  }
}

TEST_F(Capture, AFullQueueDoesNotHoldTheOtherSource) {
  // The microphone's queue stays full; the loopback's keeps being drained here.
  ASSERT_TRUE(test::wait_until([&] { return mic_manager().audio_queue.size() == AUDIO_QUEUE_MAXSIZE; }));
  std::size_t drained = 0;
  ASSERT_TRUE(test::wait_until([&] {
    drained += take_blocks(loopback_manager()).size();
    return drained >= 100;
  }));
  EXPECT_EQ(mic_manager().audio_queue.size(), AUDIO_QUEUE_MAXSIZE);
}

TEST_F(Capture, AFailingSourceIsSkippedAndTheOtherFlows) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  fake->set_source("mic", [failures](std::size_t) -> std::vector<float> {
    ++*failures;
    throw audio::Error("device removed");
  });
  // Once a read has failed, no read in flight can still deliver a block.
  ASSERT_TRUE(test::wait_until([&] { return failures->load() >= 2; }));
  take_blocks(mic_manager());
  std::size_t drained = 0;
  ASSERT_TRUE(test::wait_until([&] {
    drained += take_blocks(loopback_manager()).size();
    return drained >= 60;
  }));
  EXPECT_TRUE(mic_manager().audio_queue.empty());
  EXPECT_EQ(fake->opens("mic"), 1);  // the recorders stay open
}

TEST_F(Capture, ADeviceThatCannotBeOpenedIsRetriedOnceASecond) {
  window->recording = false;
  ASSERT_TRUE(window->recording_thread.load()->join_for(5s));
  fake->set_open_fails("spk.monitor", true);
  window->apply_audio_settings();
  ASSERT_TRUE(test::wait_until([&] { return fake->opens("spk.monitor") >= 3; }, 10s));
  // Each failed open closed the microphone's recorder at once.
  EXPECT_EQ(fake->open_recorders(), 0);
  const auto t = window->recording_thread.load();
  window->recording = false;
  EXPECT_TRUE(t->join_for(3s));  // ends within the pause
}

TEST_F(Capture, ApplyRestartsOnTheChosenDevicesWithoutOverlap) {
  // The capture that start-up began has its devices open (on a busy machine
  // its thread may not have reached them yet).
  ASSERT_TRUE(test::wait_until([&] { return fake->open_recorders() == 2; }));
  window->mic_dropdown->set("Headset Microphone");
  window->speaker_dropdown->set("Headset Earphones");
  const auto old_thread = window->recording_thread.load();
  window->apply_audio_settings();
  EXPECT_FALSE(old_thread->is_alive());
  EXPECT_NE(window->recording_thread.load(), old_thread);
  EXPECT_EQ(statuses_now(), (std::vector<std::string>{"Recording", "Settings applied"}));
  EXPECT_EQ(window->loopback.load()->id, "spk2.monitor");
  take_blocks(mic_manager());
  take_blocks(loopback_manager());
  ASSERT_TRUE(test::wait_until([&] { return mic_manager().audio_queue.size() >= 5; }));
  for (const auto& b : take_blocks(mic_manager())) EXPECT_EQ(first_sample(b), -8191);
  EXPECT_LE(fake->peak_open_recorders(), 2);  // never two capture threads at once
  // Old recorders were closed (loopback first) before the new ones opened.
  const auto ev = fake->events();
  const auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_LT(pos("close spk.monitor"), pos("close mic"));
  EXPECT_LT(pos("close mic"), pos("open mic2"));
}

TEST_F(Capture, ApplyWhileTheListsStillShowInitializing) {
  window->mic_dropdown->set("Initializing...");
  window->speaker_dropdown->set("Initializing...");
  const auto kept_loopback = window->loopback.load();
  window->apply_audio_settings();
  EXPECT_EQ(window->mic.load(), nullptr);
  EXPECT_EQ(window->speaker.load(), nullptr);
  EXPECT_EQ(window->loopback.load(), kept_loopback);
  EXPECT_EQ(statuses_now(), (std::vector<std::string>{"Text-only mode", "Settings applied"}));
  EXPECT_FALSE(window->recording_thread.load()->is_alive());
}

TEST_F(Capture, ApplyWithNoMatchingLoopbackIsASettingsError) {
  fake->set_unreadable_name("spk2");
  window->speaker_dropdown->set("Headset Earphones");
  window->apply_audio_settings();
  EXPECT_EQ(statuses_now(), (std::vector<std::string>{"Settings error"}));
  EXPECT_FALSE(window->recording_thread.load()->is_alive());
  window->process_gui_updates();
}

TEST_F(Capture, ClearingRecordingEndsTheThreadAndClosesBothRecorders) {
  const auto t = window->recording_thread.load();
  window->recording = false;
  ASSERT_TRUE(t->join_for(5s));
  EXPECT_EQ(fake->open_recorders(), 0);
}

// A device as the sound server serves it: every recorder gets the same stream
// from the moment it began reading, so two capture threads at once deliver
// every block twice. Each block's samples carry its position in the stream
// (first_sample of the block); each capture thread is one reader.
test::FakeAudio::Source shared_stream() {
  struct Stream {
    std::mutex mutex;
    std::map<std::thread::id, int> next;  // per reader
    int end = 0;                          // the furthest position read
  };
  auto stream = std::make_shared<Stream>();
  return [stream](std::size_t n) {
    std::lock_guard lock(stream->mutex);
    auto [reader, fresh] = stream->next.try_emplace(std::this_thread::get_id(), stream->end);
    const int position = reader->second++;
    stream->end = std::max(stream->end, reader->second);
    return std::vector<float>(n, (static_cast<float>(position) + 0.5f) / 32767.0f);
  };
}

// Audio start-up held while it opens its first connection, after it has
// listed the devices: the time in which a user can already press Apply.
class CaptureDuringStartup : public test::HeldStartupTest {
 protected:
  void SetUp() override {
    fake = desk_and_headset();
    fake->set_source("mic2", shared_stream());
    test::HeldStartupTest::SetUp();
  }
};

TEST_F(CaptureDuringStartup, ApplyBeforeStartUpStartsCaptureLeavesOneCaptureThread) {
  window->mic_dropdown->set("Headset Microphone");
  window->speaker_dropdown->set("Headset Earphones");
  window->apply_audio_settings();
  const auto applied = window->recording_thread.load();
  ASSERT_NE(applied, nullptr);
  ASSERT_TRUE(test::wait_until([&] { return fake->open_recorders() == 2; }));

  ASSERT_TRUE(held.release_both());
  ASSERT_TRUE(window->audio_startup_thread()->join_for(10s));
  // Start-up, coming second, ended Apply's capture before it began its own,
  // on the devices Apply chose.
  const auto started = window->recording_thread.load();
  EXPECT_NE(started, applied);
  EXPECT_FALSE(applied->is_alive());
  EXPECT_TRUE(started->is_alive());
  EXPECT_EQ(test::statuses(test::take_all(*window)),
            (std::vector<std::string>{"Recording", "Settings applied", "Recording"}));

  // Every block of the headset microphone reaches its queue once.
  DeepgramManager& mic_manager = *window->mic_dg_manager.load();
  std::vector<AudioBlock> blocks;
  ASSERT_TRUE(test::wait_until([&] {
    for (auto& b : take_blocks(mic_manager)) blocks.push_back(std::move(b));
    return blocks.size() >= 100;
  }));
  window->recording = false;
  ASSERT_TRUE(started->join_for(5s));
  for (auto& b : take_blocks(mic_manager)) blocks.push_back(std::move(b));
  std::multiset<int> positions;
  for (const auto& b : blocks) positions.insert(first_sample(b));
  for (int p : positions) ASSERT_EQ(positions.count(p), 1u) << "block " << p << " queued twice";

  // Never two capture threads with their devices open, and none left behind.
  EXPECT_EQ(fake->peak_open_recorders(), 2);
  EXPECT_EQ(fake->open_recorders(), 0);
  const auto ev = fake->events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "open mic2"), 2);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "open mic"), 0);
}

class CaptureWithoutSoundServer : public test::WindowTest {};

TEST_F(CaptureWithoutSoundServer, ApplyAfterTextOnlyStartNeverCaptures) {
  // As after a start-up that failed unexpectedly.
  window->text_only_mode = true;
  window->apply_audio_settings();
  EXPECT_EQ(test::statuses(test::take_all(*window)), (std::vector<std::string>{"Text-only mode", "Settings applied"}));
  EXPECT_EQ(window->recording_thread.load(), nullptr);
}

}  // namespace
}  // namespace pellamor
