// Audio start-up against a scripted sound server (and, where the server's own
// choices matter, a real private one): which devices are chosen, what the
// device lists show, and the statuses in order.
#include <gtest/gtest.h>

#include "support/fake_audio.h"
#include "support/pulse_rig.h"
#include "support/speech_standin.h"
#include "support/window_fixture.h"

namespace pellamor {
namespace {

using audio::DeviceKind;

// Two microphones and two output devices, defaults the second of each.
std::shared_ptr<test::FakeAudio> two_of_each() {
  auto fake = std::make_shared<test::FakeAudio>();
  fake->add_capture("mic_a", "Built-in Microphone");
  fake->add_capture("mic_b", "USB Headset Microphone");
  fake->add_output("out_a", "Built-in Speakers");
  fake->add_output("out_b", "USB Headset");
  // With the defaults second, a start-up that just took the first entry of each list would choose
  // mic_a and out_a and fail the test.
  fake->set_defaults("mic_b", "out_b");
  return fake;
}

class AudioStartup : public test::WindowTest {
 protected:
  // Called from SetUp, when the fixture is fully constructed, so the override is reached and the
  // member below already holds the backend.
  std::shared_ptr<audio::Backend> sound_server() override { return fake; }
  std::shared_ptr<test::FakeAudio> fake = two_of_each();
};

TEST_F(AudioStartup, PicksTheDefaultsAndFillsTheLists) {
  EXPECT_EQ(window->mic.load()->id, "mic_b");
  EXPECT_EQ(window->speaker.load()->id, "out_b");
  // The loopback is the monitor of the chosen output device, named by adding ".monitor" to its id.
  EXPECT_EQ(window->loopback.load()->id, "out_b.monitor");
  EXPECT_EQ(window->mic_dropdown->values(),
            (std::vector<std::string>{"Built-in Microphone", "USB Headset Microphone"}));
  EXPECT_EQ(window->mic_dropdown->get(), "USB Headset Microphone");
  EXPECT_EQ(window->speaker_dropdown->values(), (std::vector<std::string>{"Built-in Speakers", "USB Headset"}));
  EXPECT_EQ(window->speaker_dropdown->get(), "USB Headset");
  // The connections cannot open here, so no "Connected".
  EXPECT_EQ(test::statuses(startup_updates), (std::vector<std::string>{"Recording"}));
  // The lists are queued ahead of any status.
  EXPECT_EQ(startup_updates.front().action, GuiAction::update_device_dropdowns);
  // The managers exist although the service address refuses connections; whether a connection
  // opened is a separate question, asked through opened() in ConnectedStatus.
  EXPECT_NE(window->mic_dg_manager.load(), nullptr);
  EXPECT_NE(window->loopback_dg_manager.load(), nullptr);
  EXPECT_EQ(window->gemini_client.load(), nullptr);  // empty key
  // Microphone speech is labelled as the candidate's and loopback speech as the interviewer's.
  // Swapping the two would credit every line to the wrong side.
  EXPECT_EQ(window->mic_dg_manager.load()->speaker_name, "Candidate");
  EXPECT_EQ(window->loopback_dg_manager.load()->speaker_name, "Interviewer");
}

// "Connected" says that both connections really opened and the answer client exists.
class ConnectedStatus : public test::WindowTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, because the answer client is made during the start-up
    // that runs there.
    gemini_api = "ai-key";  // so the answer client can be made
    test::WindowTest::SetUp();
  }
  void TearDown() override {
    test::WindowTest::TearDown();
    // The key is a global, so it is cleared once the window is gone; AudioStartup expects no
    // answer client and would fail if the key stayed set.
    gemini_api.clear();
  }
  std::shared_ptr<audio::Backend> sound_server() override { return two_of_each(); }
  ServiceSettings services() override { return test::speech_at(speech.base_url()); }
  test::SpeechStandin speech{[] {
    test::SpeechStandin::Config c;
    // The window's speech key is empty here: the service accepts that, or refuses it.
    c.expect_no_auth = GetParam();
    c.api_key = "a-key-the-window-does-not-have";
    return c;
  }()};
};

TEST_P(ConnectedStatus, OnlyWhenBothConnectionsOpened) {
  const bool accepted = GetParam();
  // The client exists in both cases, so a missing "Connected" can come only from the refused
  // connections.
  EXPECT_NE(window->gemini_client.load(), nullptr);
  EXPECT_EQ(window->mic_dg_manager.load()->opened(), accepted);
  EXPECT_EQ(window->loopback_dg_manager.load()->opened(), accepted);
  const std::vector<std::string> expected =
      accepted ? std::vector<std::string>{"Connected", "Recording"} : std::vector<std::string>{"Recording"};
  EXPECT_EQ(test::statuses(startup_updates), expected);
}

// Bool() runs the test with false and true; the lambda names those cases "refuses" and "accepts"
// in the test listing.
INSTANTIATE_TEST_SUITE_P(Service, ConnectedStatus, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "accepts" : "refuses"; });

// One row of the table: script sets up the fake server, and the remaining fields are what the
// window must end up with. mic, speaker and loopback are device ids or "none", the _shown fields
// are the texts in the dropdowns, and status is the last one queued.
struct Outcome {
  std::string name;
  std::function<void(test::FakeAudio&)> script;
  std::string mic, mic_shown, speaker, speaker_shown, loopback, status;
};

class AudioStartupOutcomes : public test::WindowTest, public ::testing::WithParamInterface<Outcome> {
 protected:
  // The script runs here, before the window is made, so start-up sees the finished set of devices.
  std::shared_ptr<audio::Backend> sound_server() override {
    auto fake = std::make_shared<test::FakeAudio>();
    GetParam().script(*fake);
    return fake;
  }
};

TEST_P(AudioStartupOutcomes, ChoosesAndShows) {
  const Outcome& o = GetParam();
  // Turns an absent device into "none", so a row can expect one and the comparison never
  // dereferences null.
  const auto id = [](const audio::Device& d) { return d ? d->id : std::string("none"); };
  EXPECT_EQ(id(window->mic.load()), o.mic);
  EXPECT_EQ(window->mic_dropdown->get(), o.mic_shown);
  EXPECT_EQ(id(window->speaker.load()), o.speaker);
  EXPECT_EQ(window->speaker_dropdown->get(), o.speaker_shown);
  EXPECT_EQ(id(window->loopback.load()), o.loopback);
  EXPECT_EQ(test::statuses(startup_updates).back(), o.status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioStartupOutcomes,
    ::testing::Values(
        Outcome{"default_mic_name_unreadable",
                [](test::FakeAudio& f) {
                  f.add_capture("m1", "Mic One");
                  f.add_capture("m2", "Mic Two");
                  f.add_output("o1", "Speakers");
                  f.set_defaults("m2", "o1");
                  // A default without a readable name is passed over, and the choice falls to the
                  // first device, m1, although m2 is the default.
                  f.set_unreadable_name("m2");
                },
                "m1", "Mic One", "o1", "Speakers", "o1.monitor", "Recording"},
        Outcome{"default_output_name_unreadable",
                [](test::FakeAudio& f) {
                  f.add_capture("m1", "Mic One");
                  f.add_output("o1", "Speakers");
                  f.add_output("o2", "Headphones");
                  f.set_defaults("m1", "o2");
                  // The loopback follows the device actually chosen: o1.monitor, not the monitor
                  // of the default o2.
                  f.set_unreadable_name("o2");
                },
                "m1", "Mic One", "o1", "Speakers", "o1.monitor", "Recording"},
        Outcome{"no_default_capture",
                [](test::FakeAudio& f) {
                  f.add_capture("m1", "Mic One");
                  f.add_capture("m2", "Mic Two");
                  f.add_output("o1", "Speakers");
                  // An empty id means no default capture device; the first one listed is taken.
                  f.set_defaults("", "o1");
                },
                "m1", "Mic One", "o1", "Speakers", "o1.monitor", "Recording"},
        Outcome{"no_microphone",
                [](test::FakeAudio& f) {
                  f.add_output("o1", "Speakers");
                  // With no microphone the dropdown keeps its initial text. The output side is
                  // still set up, but the final status is "Text-only mode" instead of "Recording".
                  f.set_defaults("", "o1");
                },
                "none", "Initializing...", "o1", "Speakers", "o1.monitor", "Text-only mode"},
        Outcome{"no_output_device",
                [](test::FakeAudio& f) {
                  f.add_capture("m1", "Mic One");
                  // Without an output device there is no loopback either, and that alone is enough
                  // for text-only mode even though a microphone was found.
                  f.set_defaults("m1", "");
                },
                "m1", "Mic One", "none", "Initializing...", "none", "Text-only mode"},
        Outcome{"listing_fails",
                [](test::FakeAudio& f) {
                  f.add_capture("m1", "Mic One");
                  f.add_output("o1", "Speakers");
                  f.set_defaults("m1", "o1");
                  f.set_listing_fails(true);
                },
                // The defaults still give one device of each kind.
                "m1", "Mic One", "o1", "Speakers", "o1.monitor", "Recording"}),
    [](const auto& info) { return info.param.name; });

// Against a real, private sound server: a monitor as the default source is
// never taken for the microphone, and a default that is not among the listed
// names still becomes `mic` while the list shows its first name.
struct PulseOutcome {
  // mic and mic_shown are checked separately because they can name different devices, as in the
  // default_name_not_listed row.
  std::string name;
  std::function<void(const test::PulseRig&)> script;
  std::string mic;  // source name, or "none"
  std::vector<std::string> mic_list;
  std::string mic_shown, status;
};

// Shown by name in test listings.
void PrintTo(const PulseOutcome& o, std::ostream* os) { *os << o.name; }

class AudioStartupOnPulse : public test::WindowTest, public ::testing::WithParamInterface<PulseOutcome> {
 protected:
  void SetUp() override {
    // Devices are picked during the base SetUp, so the script has to arrange the server first.
    GetParam().script(rig);
    // An ASSERT inside the script returns only from the script. Without this check the window
    // would be built on a server that is not in the state the row describes.
    if (HasFatalFailure()) return;
    test::WindowTest::SetUp();
  }
  std::shared_ptr<audio::Backend> sound_server() override { return audio::make_pulse_backend(); }

  test::PulseRig rig;
};

TEST_P(AudioStartupOnPulse, NeverCapturesTheLoopbackAsTheMicrophone) {
  const PulseOutcome& o = GetParam();
  const auto id = [](const audio::Device& d) { return d ? d->id : std::string("none"); };
  const audio::Device mic = window->mic.load();
  EXPECT_EQ(id(mic), o.mic);
  // One row expects no microphone, and its null device has no kind to read.
  if (mic) {
    EXPECT_EQ(mic->kind, DeviceKind::capture);
  }
  EXPECT_EQ(window->mic_dropdown->values(), o.mic_list);
  EXPECT_EQ(window->mic_dropdown->get(), o.mic_shown);
  // The interviewer is still captured from the speakers' loopback view.
  EXPECT_EQ(id(window->speaker.load()), "test_speakers");
  // The rows alter only the capture side, so the speaker and loopback expectations are the same
  // for all of them.
  EXPECT_EQ(window->speaker_dropdown->get(), "Test Speakers");
  EXPECT_EQ(id(window->loopback.load()), "test_speakers.monitor");
  EXPECT_EQ(test::statuses(startup_updates).back(), o.status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioStartupOnPulse,
    ::testing::Values(
        PulseOutcome{"only_an_output_device",
                     [](const test::PulseRig& r) {
                       r.remove_device("mic_feed");  // and test_mic, built on its monitor
                       // Confirms the premise of the row: with the microphone gone, the server
                       // itself falls back to the speakers' monitor as default source. Otherwise
                       // "none" would prove nothing about monitors.
                       ASSERT_EQ(r.default_source(), "test_speakers.monitor");
                     },
                     "none", {"Initializing..."}, "Initializing...", "Text-only mode"},
        PulseOutcome{"monitor_picked_as_default_source",
                     [](const test::PulseRig& r) {
                       r.add_capture_device("usb_mic", "USB Microphone", "mic_feed.monitor");
                       // Real microphones exist here, so the monitor is passed over for the first
                       // one listed, test_mic, rather than leaving the window without a
                       // microphone.
                       r.set_default_source("test_speakers.monitor");
                     },
                     "test_mic", {"Test Microphone", "USB Microphone"}, "Test Microphone", "Recording"},
        PulseOutcome{"default_name_not_listed",
                     [](const test::PulseRig& r) {
                       // The empty description keeps this source out of the list. It is still
                       // captured as the default, so the dropdown shows "Test Microphone" while
                       // mic is blank_mic.
                       r.add_capture_device("blank_mic", "", "mic_feed.monitor");
                       r.set_default_source("blank_mic");
                     },
                     "blank_mic", {"Test Microphone"}, "Test Microphone", "Recording"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pellamor
