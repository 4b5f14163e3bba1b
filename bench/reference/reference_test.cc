// The reference program must do the measured work for real: both sources
// captured, each block converted exactly and sent on its own connection in
// order, results read, the stream ended the way the service expects.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "pcm_block.h"
#include "support/pulse_rig.h"
#include "support/speech_standin.h"
#include "support/subprocess.h"
#include "support/test_ca.h"

namespace pellamor::reference {
namespace {

using namespace std::chrono_literals;

// Both bytes pass through uint8_t because a signed char would widen with its sign: 8191 is stored
// as ff 1f, and ff taken as -1 would swamp the high byte.
std::int16_t sample_at(const std::string& block, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(block[2 * i]) |
                                   (static_cast<std::uint8_t>(block[2 * i + 1]) << 8));
}

// Converts the cases in a single call, so it also checks that results land at their own index.
// Truncation shows in 0.5, which scales to 16383.5 and gives 16383, and in 0.00003, which scales
// to about 0.98 and gives 0.
TEST(ReferencePcmBlock, ConvertsLikeTheProgram) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},   {-1.0f, -32767},  {0.5f, 16383},  {-0.5f, -16383},  // truncation toward zero
      {0.0f, 0},       {1.0f / 32767, 1}, {0.00003f, 0},  {-0.00003f, 0},
      {2.0f, 32767},   {-2.0f, -32767},  {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
  };
  std::vector<float> in;
  for (const Case& c : cases) in.push_back(c.in);
  const std::string block = to_pcm_block(in.data(), in.size());
  ASSERT_EQ(block.size(), in.size() * 2);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(sample_at(block, i), cases[i].out) << "sample " << in[i];
  // Low byte first.
  const float x = 0x0102 / 32767.0f + 1e-6f;
  // The added 1e-6 scales to about 0.03, which keeps float rounding from truncating 258 down to
  // 257.
  const std::string one = to_pcm_block(&x, 1);
  EXPECT_EQ(one, std::string("\x02\x01", 2));
}

// The blocks each connection received, as seen by the stand-in's thread.
struct Seen {
  std::mutex mutex;
  // Keyed by connection index: 0 is the microphone's, 1 the loopback's. 0.25 scales to 8191.75,
  // which truncates to 8191.
  std::map<std::size_t, int> quarter_blocks;  // blocks whose every sample is 8191 (0.25 played)
};

// The number after " WHAT " on the first line of OUT that has one after "SPEAKER:",
// or the largest value when no line has.
std::uint64_t printed_count(const std::string& out, const std::string& speaker, const std::string& what) {
  const std::string tag = speaker + ":";
  const std::string key = " " + what + " ";
  for (std::size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::size_t found = out.find(key, at + tag.size());
    // A key found past the line's end belongs to another line, perhaps the other speaker's, so the
    // search moves on to the next tag.
    if (found == std::string::npos || found >= end) continue;
    const std::size_t digits = found + key.size();
    if (digits < end && std::isdigit(static_cast<unsigned char>(out[digits]))) return std::stoull(out.substr(digits));
  }
  // A value no check here expects, so a missing line cannot pass for a count of 0.
  return std::numeric_limits<std::uint64_t>::max();
}

class ReferenceProgram : public ::testing::TestWithParam<bool> {};

TEST_P(ReferenceProgram, StreamsBothSourcesOnTheirOwnConnectionsAndEndsTheStream) {
  const bool window = GetParam();
  test::PulseRig rig;
  Seen seen;
  test::SpeechStandin::Config config;
  config.api_key = "reference-key";
  // seen is declared before speech and so outlives it, which this captured reference needs.
  config.on_audio = [&seen](std::size_t c, const std::string& bytes) {
    if (bytes.size() != kBlockBytes) return;
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      // A block that straddles the start or end of the played sound is left out.
      if (sample_at(bytes, i) != 8191) return;
    }
    std::lock_guard lock(seen.mutex);
    ++seen.quarter_blocks[c];
  };
  test::SpeechStandin speech(config);
  std::vector<std::string> argv{PELLAMOR_REFERENCE_BINARY, "--speech", speech.base_url(), "--key", "reference-key",
                                "--ca", test::test_ca_file()};
  argv.push_back(window ? "--echo" : "--no-window");
  test::Process reference(argv, {"PULSE_SERVER=" + rig.server()});

  // What the reference said, for a failure before its normal end.
  const auto ended = [&reference] {
    // Stops the program, so it fits only a failing assertion, where the streamed message is
    // evaluated.
    reference.signal(SIGINT);
    const test::ProcessResult r = reference.wait(20s);
    return r.out + r.err;
  };
  // The microphone's connection opens first, then the loopback's.
  ASSERT_TRUE(speech.wait_for_connections(2, 20s)) << ended();
  ASSERT_TRUE(speech.wait_for_status(0, 20s));
  ASSERT_TRUE(speech.wait_for_status(1, 20s));
  EXPECT_EQ(speech.record(0).status, 101);
  EXPECT_EQ(speech.record(1).status, 101);
  EXPECT_EQ(speech.record(0).headers.count("sec-websocket-extensions"), 0u) << "no compression offer";
  // 30 blocks are 0.96 s of audio, and both sources have to deliver them before anything is
  // played.
  ASSERT_TRUE(speech.wait_for_frames(0, 30, 20s)) << ended();
  ASSERT_TRUE(speech.wait_for_frames(1, 30, 20s)) << ended();

  // A constant 0.25 into the microphone comes out as 8191 on its connection only.
  rig.play_samples("mic_feed", std::vector<float>(kSampleRate / 2, 0.25f), kSampleRate, 1);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(seen.mutex);
      // Half a second is 8000 frames, or about 15.6 blocks, so asking for five whole ones leaves a
      // margin. The lock ends before the sleep so that the callback can go on counting.
      if (seen.quarter_blocks[0] >= 5) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the played samples did not reach the microphone's connection";
    std::this_thread::sleep_for(10ms);
  }
  // Waiting for the line before SIGINT matters: once the stream is closing, the result might not
  // be read and counted.
  speech.send_results(1, "What is your greatest strength?");
  ASSERT_TRUE(reference.wait_for_output("[Interviewer]: What is your greatest strength?\n", 10s))
      << reference.out_so_far();

  reference.signal(SIGINT);
  const test::ProcessResult r = reference.wait(20s);
  // Exit code 0 also says that the capture thread reported no failure, for which the program
  // returns 1.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(speech.wait_for_end(0, 5s));
  ASSERT_TRUE(speech.wait_for_end(1, 5s));

  for (std::size_t c : {0u, 1u}) {
    const test::SpeechStandin::Record rec = speech.record(c);
    const std::string speaker = c == 0 ? "Candidate" : "Interviewer";
    for (const auto& f : rec.frames) ASSERT_EQ(f.bytes.size(), kBlockBytes);
    // The sender counts audio blocks but not the CloseStream text, so its total has to equal the
    // frames received.
    EXPECT_EQ(printed_count(r.out, speaker, "sent"), rec.frames.size()) << r.out;
    EXPECT_EQ(printed_count(r.out, speaker, "dropped"), 0u) << r.out;
    ASSERT_FALSE(rec.texts.empty());
    EXPECT_EQ(rec.texts.back(), R"({"type":"CloseStream"})");
    EXPECT_TRUE(rec.closed_cleanly);
  }
  EXPECT_EQ(printed_count(r.out, "Interviewer", "results"), 1u) << r.out;
  EXPECT_EQ(printed_count(r.out, "Candidate", "results"), 0u) << r.out;
  {
    std::lock_guard lock(seen.mutex);
    // operator[] yields 0 when connection 1 has no entry.
    EXPECT_EQ(seen.quarter_blocks[1], 0) << "microphone audio on the loopback's connection";
  }
  // Without a window the program does not print this total.
  if (window) {
    EXPECT_NE(r.out.find("lines shown: 1\n"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(WindowAndNone, ReferenceProgram, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Window" : "NoWindow"; });

}  // namespace
}  // namespace pellamor::reference
