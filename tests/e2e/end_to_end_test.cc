// The built program, end to end, with nothing replaced inside it: a private
// sound server with a virtual output device and a virtual microphone, local
// stand-ins of the key document, the speech service and the AI service (the
// test build points the program at them, on loopback ports of its own build
// tree), and the window driven through the X server. Each run starts the real
// binary once.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/ai_standin.h"
#include "support/app_driver.h"
#include "support/https_standin.h"
#include "support/process_sockets.h"
#include "support/pulse_rig.h"
#include "support/service_ports.h"
#include "support/speech_standin.h"
#include "support/subprocess.h"
#include "support/utterance_segmenter.h"

namespace pellamor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSpeechKey = "dg-e2e-key-1234";
const std::string kAiKey = "gm-e2e-key-5678";
const std::string kQuestion = "What is your greatest strength?";
const std::string kCandidateLine = "I finish what I start";
const std::string kAnswer =
    "My greatest strength is persistence: I keep a hard problem in front of me until it gives way, "
    "and I bring the team along while I do it.";

std::vector<int16_t> wav_samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // espeak-ng + sox write a plain 44-byte header before the 16-bit samples.
  const std::size_t data = bytes.find("data");
  std::vector<int16_t> out;
  for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

std::vector<int16_t> received_samples(const test::SpeechStandin::Record& r) {
  std::vector<int16_t> out;
  for (const auto& f : r.frames) {
    for (std::size_t i = 0; i + 1 < f.bytes.size(); i += 2) {
      out.push_back(static_cast<int16_t>(static_cast<uint8_t>(f.bytes[i]) | (static_cast<uint8_t>(f.bytes[i + 1]) << 8)));
    }
  }
  return out;
}

// Everything one run needs around the program.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto built_in = test::built_in_service_ports();
    if (!built_in) GTEST_SKIP() << "needs the test build's service addresses (./scripts/test)";
    ports = *built_in;
    dir = fs::temp_directory_path() / ("pellamor-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::create_directories(PELLAMOR_SCREENSHOT_DIR);
  }
  void TearDown() override {
    app.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  void start_services(bool speech_accepts_key = true, bool stall_handshake = false) {
    keys = std::make_unique<test::HttpsStandin>(
        [](const test::RecordedRequest&) {
          return test::Reply::json(R"({"deepgram_api":")" + kSpeechKey + R"(","gemini_api":")" + kAiKey + R"("})");
        },
        ports.key_document);
    test::SpeechStandin::Config config;
    config.api_key = speech_accepts_key ? kSpeechKey : "another-key";
    config.port = ports.speech;
    config.stall_handshake = stall_handshake;
    // Connection 0 is the microphone's (it opens first), 1 the loopback's.
    config.on_audio = [this](std::size_t connection, const std::string& bytes) {
      std::lock_guard lock(segment_mutex);
      auto it = segmenters.find(connection);
      if (it == segmenters.end()) {
        it = segmenters
                 .emplace(connection, std::make_unique<test::UtteranceSegmenter>(
                                          [this, connection](const test::Utterance& u) {
                                            const auto& lines = script[connection];
                                            if (u.index < static_cast<int>(lines.size())) {
                                              speech->send_results(connection, lines[u.index]);
                                            }
                                          }))
                 .first;
      }
      it->second->feed(bytes);
    };
    speech = std::make_unique<test::SpeechStandin>(config);
    ai = std::make_unique<test::AiStandin>(kAiKey, ports.ai);
    ai->respond_with(test::AiReply::text(kAnswer));
  }

  void start_app(const std::vector<std::string>& env) {
    started = std::chrono::steady_clock::now();
    app = std::make_unique<test::Process>(std::vector<std::string>{PELLAMOR_BINARY}, env);
    ASSERT_TRUE(driver.wait_for_app("pellamor", 30s)) << app->wait(1s).err;
    // Nothing of the test's own (the stand-ins' sockets above all) went with it.
    EXPECT_EQ(test::sockets_shared_with(app->pid()), std::set<std::string>{});
  }

  test::ServicePorts ports;
  fs::path dir;
  std::unique_ptr<test::HttpsStandin> keys;
  std::unique_ptr<test::SpeechStandin> speech;
  std::unique_ptr<test::AiStandin> ai;
  std::mutex segment_mutex;
  std::map<std::size_t, std::unique_ptr<test::UtteranceSegmenter>> segmenters;
  std::map<std::size_t, std::vector<std::string>> script{{0, {kCandidateLine}}, {1, {kQuestion}}};
  std::unique_ptr<test::Process> app;
  test::AppDriver driver;
  std::chrono::steady_clock::time_point started;
};

TEST_F(EndToEnd, AnInterviewFromSoundToAnswerAndAClose) {
  test::PulseRig rig;
  const std::string question_wav = (dir / "question.wav").string();
  const std::string answer_wav = (dir / "answer.wav").string();
  test::make_speech_wav(kQuestion, question_wav);
  test::make_speech_wav("I finish what I start, every single time.", answer_wav);
  start_services();
  start_app({"PULSE_SERVER=" + rig.server()});

  // Both connections, with the key from the key document, sending blocks.
  ASSERT_TRUE(speech->wait_for_connections(2, 20s));
  ASSERT_TRUE(speech->wait_for_frames(0, 20, 20s));
  ASSERT_TRUE(speech->wait_for_frames(1, 20, 20s));
  for (std::size_t c : {0u, 1u}) {
    const auto r = speech->record(c);
    EXPECT_EQ(r.status, 101);
    ASSERT_EQ(r.headers.count("authorization"), 1u);
    EXPECT_EQ(r.headers.find("authorization")->second, "Token " + kSpeechKey);
    for (const auto& f : r.frames) ASSERT_EQ(f.bytes.size(), 1024u);
  }
  EXPECT_TRUE(driver.wait_for([&] { return driver.status() == "Recording"; }, 10s)) << driver.status();

  // The candidate speaks into the microphone first (automatic answers still off).
  auto candidate = rig.start_wav("mic_feed", answer_wav);
  ASSERT_TRUE(driver.wait_for([&] { return driver.transcript().find(kCandidateLine) != std::string::npos; }, 30s))
      << driver.transcript();

  // A résumé picked in the real file dialog, and the context typed in.
  const std::string resume = (dir / "resume.txt").string();
  std::ofstream(resume) << "Ten years of C++ services.\n";
  driver.click_button("Resume");
  ASSERT_TRUE(driver.wait_for([&] { return driver.send("winfo exists .__tk_filedialog") == "1"; }, 10s));
  driver.type(resume);
  driver.key("Return");
  ASSERT_TRUE(driver.wait_for([&] { return driver.resume_label() == "✓ Resume: resume.txt"; }, 10s))
      << driver.resume_label();
  driver.click_text_box(2);
  driver.type("Staff engineer, payments team at Acme");

  // Automatic answers on, by a click on the switch.
  driver.click_switch("Auto-Generate Responses");
  ASSERT_TRUE(driver.wait_for([&] { return driver.status() == "Auto-answer enabled"; }, 10s)) << driver.status();

  // The interviewer asks through the speakers.
  auto question = rig.start_wav("test_speakers", question_wav);
  ASSERT_TRUE(ai->wait_for_requests(1, 30s));
  ASSERT_TRUE(driver.wait_for([&] { return driver.answer() == kAnswer; }, 10s)) << driver.answer();
  EXPECT_TRUE(driver.wait_for([&] { return driver.status() == "Ready"; }, 10s));
  const std::vector<std::string> prompts = ai->prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("Recent Transcript: [Candidate]: " + kCandidateLine + "\n\n[Interviewer]: " + kQuestion),
            std::string::npos)
      << prompts[0];
  EXPECT_NE(prompts[0].find("Resume: Ten years of C++ services.\n"), std::string::npos) << prompts[0];
  EXPECT_NE(prompts[0].find("Company Background: Staff engineer, payments team at Acme"), std::string::npos)
      << prompts[0];
  EXPECT_EQ(driver.transcript(),
            "[Candidate]: " + kCandidateLine + "\n\n[Interviewer]: " + kQuestion + "\n");
  driver.screenshot(std::string(PELLAMOR_SCREENSHOT_DIR) + "/e2e-answer.png");

  // Each source's sound reached only its own connection.
  const auto mic_audio = received_samples(speech->record(0));
  const auto loop_audio = received_samples(speech->record(1));
  const auto q = wav_samples(question_wav);
  const auto a = wav_samples(answer_wav);
  const auto excerpt = [](const std::vector<int16_t>& v) {
    return std::vector<int16_t>(v.begin() + v.size() / 4, v.begin() + v.size() / 4 + 8000);
  };
  const double q_on_loop = test::best_match(loop_audio, excerpt(q), 4).score;
  const double q_on_mic = test::best_match(mic_audio, excerpt(q), 4).score;
  const double a_on_mic = test::best_match(mic_audio, excerpt(a), 4).score;
  const double a_on_loop = test::best_match(loop_audio, excerpt(a), 4).score;
  std::printf("correlation: question on loopback %.3f, on microphone %.3f; answer on microphone %.3f, on loopback %.3f\n",
              q_on_loop, q_on_mic, a_on_mic, a_on_loop);
  EXPECT_GT(q_on_loop, 0.9);
  EXPECT_GT(a_on_mic, 0.9);
  EXPECT_LT(q_on_mic, q_on_loop - 0.3);
  EXPECT_LT(a_on_loop, a_on_mic - 0.3);
  {
    // Each connection heard exactly one utterance: its own source's.
    std::lock_guard lock(segment_mutex);
    EXPECT_EQ(segmenters.at(0)->utterances(), 1);
    EXPECT_EQ(segmenters.at(1)->utterances(), 1);
  }

  // The window manager's close request ends the process.
  const auto close_asked = std::chrono::steady_clock::now();
  driver.request_close();
  const test::ProcessResult r = app->wait(30s);
  const auto close_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - close_asked);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(close_ms, 5s);
  std::printf("close with both connections open: %lld ms\n", static_cast<long long>(close_ms.count()));
  for (std::size_t c : {0u, 1u}) {
    const auto rec = speech->record(c);
    EXPECT_NE(std::find(rec.texts.begin(), rec.texts.end(), R"({"type":"CloseStream"})"), rec.texts.end());
    EXPECT_TRUE(rec.closed_cleanly);
  }
}

// A close from the window manager or an interrupt (SIGINT) while the résumé
// dialog is open ends the dialog and the process as it does without the
// dialog, on the dialog's first opening and on later ones (Tk keeps the
// dialog's window between openings).
TEST_F(EndToEnd, ClosingOrAnInterruptWhileTheResumeDialogIsOpenEndsTheProcess) {
  const std::string resume = (dir / "resume.txt").string();
  std::ofstream(resume) << "Ten years of C++ services.\n";
  const std::string no_resume = "📄 No resume uploaded v2";
  const std::string chosen = "✓ Resume: resume.txt";
  const auto open_dialog = [&] {
    driver.click_button("Resume");
    // Open, and taking the keys typed next.
    return driver.wait_for([&] { return driver.send("string match .__tk_filedialog* [focus]") == "1"; }, 10s);
  };
  const auto dialog_gone = [&] {
    return driver.wait_for(
        [&] {
          return driver.send("expr {![winfo exists .__tk_filedialog] || ![winfo ismapped .__tk_filedialog]}") == "1";
        },
        10s);
  };
  struct Case {
    std::string name;
    bool earlier_opening;
    bool choose_a_file;  // in the earlier opening; cancelled with Escape otherwise
    bool interrupt;      // SIGINT to the process; the window manager's close otherwise
    bool message_box;    // the dialog shows "File … does not exist." over itself at the end
  } cases[] = {
      {"close, first opening", false, false, false, false},
      {"close, opened again after a cancel", true, false, false, false},
      {"close, opened again after a file was chosen", true, true, false, false},
      {"interrupt, first opening", false, false, true, false},
      {"interrupt, opened again after a file was chosen", true, true, true, false},
      {"interrupt, a message box over the dialog", false, false, true, true},
  };
  test::PulseRig rig;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    app.reset();
    ai.reset();
    speech.reset();
    keys.reset();
    start_services();
    start_app({"PULSE_SERVER=" + rig.server()});
    // Both connections open, so the close has its whole work to do.
    ASSERT_TRUE(speech->wait_for_frames(0, 5, 20s));
    ASSERT_TRUE(speech->wait_for_frames(1, 5, 20s));

    if (c.earlier_opening) {
      ASSERT_TRUE(open_dialog());
      if (c.choose_a_file) {
        driver.type(resume);
        driver.key("Return");
        ASSERT_TRUE(driver.wait_for([&] { return driver.resume_label() == chosen; }, 10s)) << driver.resume_label();
      } else {
        driver.key("Escape");
        ASSERT_TRUE(dialog_gone());
        EXPECT_EQ(driver.resume_label(), no_resume);
      }
    }
    ASSERT_TRUE(open_dialog());
    if (c.message_box) {
      driver.type((dir / "no-such-resume.txt").string());
      driver.key("Return");
      ASSERT_TRUE(driver.wait_for(
          [&] { return driver.send("winfo ismapped .__tk_filedialog.__tk__messagebox") == "1"; }, 10s));
    }
    driver.screenshot_screen(std::string(PELLAMOR_SCREENSHOT_DIR) + "/e2e-resume-dialog-" + std::to_string(i) + ".png");

    const auto asked = std::chrono::steady_clock::now();
    if (c.interrupt) {
      app->signal(SIGINT);
    } else {
      driver.request_close();
    }
    const test::ProcessResult r = app->wait(20s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // As without the dialog (about 1 s), with room for a loaded machine.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(r.err.find("pellamor:"), std::string::npos) << r.err;
    std::printf("%s: ended in %lld ms\n", c.name.c_str(), static_cast<long long>(took.count()));
    for (std::size_t connection : {0u, 1u}) {
      const auto rec = speech->record(connection);
      EXPECT_NE(std::find(rec.texts.begin(), rec.texts.end(), R"({"type":"CloseStream"})"), rec.texts.end())
          << connection;
      EXPECT_TRUE(rec.closed_cleanly) << connection;
    }
  }
}

TEST_F(EndToEnd, WithoutASoundServerTheWindowStillWorksInTextOnlyMode) {
  start_services();
  start_app({"PULSE_SERVER=unix:" + (dir / "no-such-server").string()});
  ASSERT_TRUE(driver.wait_for([&] { return driver.status() == "Text-only mode"; }, 20s)) << driver.status();
  driver.click_button("Clear");
  EXPECT_TRUE(driver.wait_for([&] { return driver.status() == "Cleared"; }, 10s)) << driver.status();
  driver.screenshot(std::string(PELLAMOR_SCREENSHOT_DIR) + "/e2e-text-only.png");
  driver.request_close();
  EXPECT_EQ(app->wait(30s).exit_code, 0);
}

TEST_F(EndToEnd, ARefusedKeyGivesNoConnectedButCaptureRuns) {
  test::PulseRig rig;
  start_services(/*speech_accepts_key=*/false);
  start_app({"PULSE_SERVER=" + rig.server()});
  ASSERT_TRUE(driver.wait_for([&] { return driver.status() == "Recording"; }, 20s)) << driver.status();
  ASSERT_TRUE(speech->wait_for_connections(2, 10s));
  EXPECT_EQ(speech->record(0).status, 401);
  EXPECT_EQ(speech->record(1).status, 401);
  // Both recorders are open on the server.
  EXPECT_TRUE(driver.wait_for([&] {
    const std::string outs = rig.pactl({"list", "short", "source-outputs"});
    return std::count(outs.begin(), outs.end(), '\n') >= 2;
  }, 10s));
  driver.request_close();
  EXPECT_EQ(app->wait(30s).exit_code, 0);
}

TEST_F(EndToEnd, RemovingTheOutputDeviceKeepsTheMicrophoneFlowing) {
  test::PulseRig rig;
  start_services();
  start_app({"PULSE_SERVER=" + rig.server()});
  ASSERT_TRUE(speech->wait_for_frames(0, 20, 20s));
  ASSERT_TRUE(speech->wait_for_frames(1, 20, 20s));
  // Unload only the speakers' module (the microphone's feed is another null sink).
  const std::string modules = rig.pactl({"list", "short", "modules"});
  std::istringstream lines(modules);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sink_name=test_speakers") != std::string::npos) rig.unload_module(std::stoi(line));
  }
  const std::size_t mic_before = speech->record(0).frames.size();
  EXPECT_TRUE(driver.wait_for([&] { return speech->record(0).frames.size() > mic_before + 30; }, 10s));
  driver.request_close();
  EXPECT_EQ(app->wait(30s).exit_code, 0);
}

TEST_F(EndToEnd, ClosingDuringAStalledStartGoesAtOnce) {
  test::PulseRig rig;
  start_services(true, /*stall_handshake=*/true);
  start_app({"PULSE_SERVER=" + rig.server()});
  ASSERT_TRUE(speech->wait_for_connections(1, 20s));
  const auto asked = std::chrono::steady_clock::now();
  driver.request_close();
  const test::ProcessResult r = app->wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A close that sat out the stalled opening would wait for its 10 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
}

TEST_F(EndToEnd, AnAnswerStillRunningHoldsTheProcessUntilItEnds) {
  start_services();
  test::AiReply slow = test::AiReply::text(kAnswer);
  // Long enough that the window's going and the process's waiting can each be
  // told apart from it with seconds to spare on a loaded machine.
  slow.reply.delay = 6000ms;
  ai->respond_with(slow);
  start_app({"PULSE_SERVER=unix:" + (dir / "no-such-server").string()});
  ASSERT_TRUE(driver.wait_for([&] { return driver.status() == "Text-only mode"; }, 20s)) << driver.status();
  driver.click_text_box(0);
  driver.type("Why do you want to work here?");
  ASSERT_TRUE(driver.wait_for([&] { return driver.transcript().find("work here?") != std::string::npos; }, 10s))
      << driver.transcript();
  driver.click_button("Generate Answer");
  ASSERT_TRUE(ai->wait_for_requests(1, 10s));
  const auto asked = std::chrono::steady_clock::now();
  driver.request_close();
  // The window goes at once; the process waits for the answer request.
  EXPECT_TRUE(driver.wait_for(
      [&] { return test::run_process({"/usr/bin/xdotool", "search", "--name", "^Pellamor$"}).out.empty(); }, 4s));
  const test::ProcessResult r = app->wait(30s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE(took, 4000ms);
  EXPECT_LT(took, 20s);
}

TEST_F(EndToEnd, InterruptExitsZero) {
  test::PulseRig rig;
  start_services();
  start_app({"PULSE_SERVER=" + rig.server()});
  ASSERT_TRUE(speech->wait_for_frames(1, 5, 20s));
  app->signal(SIGINT);
  const test::ProcessResult r = app->wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace pellamor
