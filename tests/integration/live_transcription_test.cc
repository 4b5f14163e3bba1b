// DeepgramManager and the live-transcription layer against the speech
// stand-in over real TLS on the loopback interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "services/deepgram_manager.h"
#include "support/process_sockets.h"
#include "support/speech_standin.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace pellamor {
namespace {

using namespace std::chrono_literals;
using test::SpeechStandin;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5000ms;  // bound of every wait for something that must happen

DeepgramSettings fast_settings(const SpeechStandin& standin) {
  DeepgramSettings s;
  s.base_url = standin.base_url();
  s.open_timeout = 3000ms;
  s.close_timeout = 1000ms;
  s.finish_pause = 50ms;
  return s;
}

// For what must end at once: each wait a faulty stop() could sit out (the
// sender, the pause after "CloseStream", the closing handshake) is made
// kLongWait, so such a fault takes at least that long, while a correct run,
// even loaded or under a sanitizer, stays far below kPromptly.
constexpr auto kLongWait = 10000ms;
constexpr auto kPromptly = 3000ms;

DeepgramSettings with_long_waits(DeepgramSettings s) {
  s.sender_wait = kLongWait;
  s.finish_pause = kLongWait;
  s.close_timeout = kLongWait;
  return s;
}

// Collects the transcript lines a manager hands to its callback. The state is
// shared with the callback, which a receive thread may still hold when an
// assertion ends a test early.
class Lines {
 public:
  DeepgramManager::Callback callback() {
    return [state = state_](const std::string& line) {
      {
        std::lock_guard lock(state->mutex);
        state->lines.push_back(line);
      }
      state->changed.notify_all();
    };
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds within = kWait) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, within, [&] {
      return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string block_of(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string block(1024, '\0');
  for (auto& byte : block) byte = static_cast<char>(random());
  return block;
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds within = kWait) {
  return test::wait_until(predicate, within, 5ms);
}

// Queues block_of(first) .. block_of(first + count - 1) in order, each as soon
// as the queue has room (the sender drains it); false when a block found no
// room within kWait.
bool feed(DeepgramManager& manager, std::uint32_t count, std::uint32_t first = 0) {
  for (std::uint32_t i = first; i < first + count; ++i) {
    const bool queued = test::wait_until(
        [&] {
          try {
            manager.audio_queue.put_nowait(block_of(i));
            return true;
          } catch (const QueueFull&) {
            return false;  // the sender catches up
          }
        },
        kWait, 1ms);
    if (!queued) return false;
  }
  return true;
}

std::shared_ptr<DeepgramManager> make_manager(const std::string& key, Lines& lines, DeepgramSettings settings,
                                              const std::string& speaker = "Interviewer") {
  return std::make_shared<DeepgramManager>(key, lines.callback(), speaker, std::move(settings));
}

// Makes the stand-in read connection 0 again when the test ends, however it
// ends, so that a write held up by it goes on and the test's threads finish.
struct ReadingReleasedAtEnd {
  SpeechStandin& standin;
  ~ReadingReleasedAtEnd() { standin.release_reading(0); }
};

// Queues blocks until the sender is stuck behind a service that reads
// nothing: true once the queue has stayed full for 300 ms, false when it
// did not within `within`.
bool back_up(DeepgramManager& manager, std::chrono::milliseconds within) {
  auto full_since = Clock::now();
  const auto give_up = Clock::now() + within;
  for (std::uint32_t number = 0; Clock::now() - full_since < 300ms;) {
    if (Clock::now() > give_up) return false;
    try {
      manager.audio_queue.put_nowait(block_of(number++));
      full_since = Clock::now();
    } catch (const QueueFull&) {
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

// `levels` arrays, one inside the other.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A "Results" message for `transcript` that nests `depth` levels deep: a member
// "extra" holds the arrays (the message's own members reach 5 levels).
std::string results_nested(int depth, const std::string& transcript) {
  const std::string message = SpeechStandin::results_message(transcript);
  return R"({"extra":)" + nested_arrays(depth - 1) + "," + message.substr(1);
}

// A "Results" message of exactly `bytes` bytes; its transcript is letters.
std::string results_of_size(std::size_t bytes) {
  const std::size_t frame = SpeechStandin::results_message("").size();
  std::string transcript(bytes - frame, ' ');
  for (std::size_t i = 0; i < transcript.size(); ++i) transcript[i] = static_cast<char>('a' + i % 26);
  return SpeechStandin::results_message(transcript);
}

std::string transcript_in(const std::string& results_message) {
  return nlohmann::json::parse(results_message)["channel"]["alternatives"][0]["transcript"].get<std::string>();
}

// ---- the handshake

struct HandshakeCase {
  const char* name;
  std::string manager_key;
  std::string service_key;
  bool service_expects_no_auth;
  bool opens;
  const char* authorization;  // expected header; nullptr = absent
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

class Handshake : public testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, CarriesTheKeyOnlyWhenSetAndTheExactQuery) {
  const auto& c = GetParam();
  SpeechStandin::Config config;
  config.api_key = c.service_key;
  config.expect_no_auth = c.service_expects_no_auth;
  SpeechStandin standin(config);
  Lines lines;
  auto manager = make_manager(c.manager_key, lines, fast_settings(standin));

  manager->start();

  EXPECT_EQ(manager->opened(), c.opens);
  EXPECT_EQ(manager->send_thread.load() != nullptr, c.opens);
  ASSERT_EQ(standin.connection_count(), 1u);
  ASSERT_TRUE(standin.wait_for_status(0, kWait));
  const auto record = standin.record(0);
  EXPECT_EQ(record.status, c.opens ? 101 : 401);
  EXPECT_EQ(record.target, "/v1/listen?" + SpeechStandin::expected_query());
  const auto auth = record.headers.find("authorization");
  if (c.authorization) {
    ASSERT_NE(auth, record.headers.end());
    EXPECT_EQ(auth->second, c.authorization);
    EXPECT_EQ(record.headers.count("authorization"), 1u);
  } else {
    EXPECT_EQ(auth, record.headers.end());
  }
  EXPECT_EQ(record.headers.find("accept")->second, "application/json");
  EXPECT_NE(record.headers.find("user-agent")->second.find("pellamor"), std::string::npos);
  // Audio goes out uncompressed: no extension is offered, even to a service
  // (like this stand-in) that would accept permessage-deflate.
  EXPECT_EQ(record.headers.count("sec-websocket-extensions"), 0u);
  manager->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Handshake,
    testing::Values(HandshakeCase{"KeySent", "k", "k", false, true, "Token k"},
                    HandshakeCase{"EmptyKeyNoHeader", "", "", true, true, nullptr},
                    HandshakeCase{"WrongKeyRefused", "wrong", "k", false, false, "Token wrong"},
                    HandshakeCase{"EmptyKeyRefusedByService", "", "k", false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A key holding CR, LF or NUL would write a header line of its own (or cut
// the line short) in the upgrade request: it is refused like a failed opening.
struct UnsafeKeyCase {
  const char* name;
  std::string key;
};

void PrintTo(const UnsafeKeyCase& c, std::ostream* out) { *out << c.name; }

class UnsafeKey : public testing::TestWithParam<UnsafeKeyCase> {};

TEST_P(UnsafeKey, IsRefusedBeforeAnyConnectionIsMade) {
  SpeechStandin standin;
  Lines lines;
  auto manager = make_manager(GetParam().key, lines, fast_settings(standin));

  manager->start();

  EXPECT_FALSE(manager->opened());
  EXPECT_EQ(manager->send_thread.load(), nullptr);
  // start() returns only once opening has failed, so a connection it had made
  // would already be numbered; the next manager's must be the first and only one.
  auto proper = make_manager("test-key", lines, fast_settings(standin));
  proper->start();
  ASSERT_TRUE(proper->opened());
  EXPECT_EQ(standin.connection_count(), 1u);
  const auto record = standin.record(0);
  EXPECT_EQ(record.headers.find("authorization")->second, "Token test-key");
  EXPECT_EQ(record.headers.count("x-injected"), 0u);
  proper->stop();
  manager->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, UnsafeKey,
    testing::Values(UnsafeKeyCase{"CrLf", "k\r\nX-Injected: 1"}, UnsafeKeyCase{"BareLf", "k\nX-Injected: 1"},
                    UnsafeKeyCase{"BareCr", "k\rX-Injected: 1"},
                    UnsafeKeyCase{"Nul", std::string("k\0X-Injected: 1", 15)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- incoming messages

TEST(Messages, OnlyNonEmptyResultTranscriptsBecomeLines) {
  struct Case {
    std::string message;
    const char* line;  // nullptr: no line
  };
  const std::vector<Case> cases{
      {SpeechStandin::results_message("Tell me about yourself?"), "[Interviewer]: Tell me about yourself?"},
      {SpeechStandin::results_message(""), nullptr},
      {R"({"type":"Results","is_final":true})", nullptr},
      {R"({"type":"Results","channel":{"alternatives":[]}})", nullptr},
      {R"({"type":"Results","channel":{}})", nullptr},
      {R"({"type":"Results","channel":{"alternatives":[{"confidence":0.9}]}})", nullptr},
      {R"({"type":"Results","channel":{"alternatives":[{"transcript":42}]}})", nullptr},
      {R"({"type":"Results","channel":[1,2]})", nullptr},
      {R"({"type":"Metadata","channel":{"alternatives":[{"transcript":"not a result"}]}})", nullptr},
      {R"({"type":"SpeechStarted","channel":{"alternatives":[{"transcript":"not a result"}]}})", nullptr},
      {R"({"channel":{"alternatives":[{"transcript":"no type"}]}})", nullptr},
      {R"({"type":"Results","channel":{"alternatives":[{"transcript":"cut)", nullptr},
      {"not json at all", nullptr},
      {R"(["Results"])", nullptr},
      // Nesting: 64 levels are read, 65 make the message malformed, and so
      // does a bomb of 30,000 levels (60 KB, within the size bound).
      {results_nested(64, "At the bound."), "[Interviewer]: At the bound."},
      {results_nested(65, "Past the bound."), nullptr},
      {results_nested(30000, "A nested bomb."), nullptr},
      {SpeechStandin::results_message("Second line."), "[Interviewer]: Second line."},
  };
  SpeechStandin standin;
  Lines lines;
  auto manager = make_manager("test-key", lines, fast_settings(standin));
  manager->start();
  ASSERT_TRUE(manager->opened());

  std::vector<std::string> expected;
  for (const auto& c : cases) {
    standin.send_text(0, c.message);
    if (c.line) expected.emplace_back(c.line);
  }
  standin.send_results(0, "end");
  ASSERT_TRUE(lines.wait_for("[Interviewer]: end"));
  expected.emplace_back("[Interviewer]: end");
  EXPECT_EQ(lines.all(), expected);
  manager->stop();
}

TEST(Messages, ACallbackThatThrowsDoesNotStopTheNextLine) {
  SpeechStandin standin;
  Lines lines;
  auto record = lines.callback();
  auto manager = std::make_shared<DeepgramManager>(
      "test-key",
      [record](const std::string& line) {
        record(line);
        if (line.find("boom") != std::string::npos) throw std::runtime_error("callback failed");
      },
      "Candidate", fast_settings(standin));
  manager->start();
  ASSERT_TRUE(manager->opened());

  standin.send_results(0, "boom");
  standin.send_results(0, "after");
  ASSERT_TRUE(lines.wait_for("[Candidate]: after"));
  EXPECT_EQ(lines.all(), (std::vector<std::string>{"[Candidate]: boom", "[Candidate]: after"}));
  manager->stop();
}

// Largest message the layer reads: 65,536 bytes once inflated, whether or not
// the service compresses it.
struct SizeCase {
  const char* name;
  bool compressed;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class MessageSize : public testing::TestWithParam<SizeCase> {};

TEST_P(MessageSize, TheLongestMessageIsReadAndOneByteMoreEndsTheConnection) {
  SpeechStandin::Config config;
  config.accept_deflate = GetParam().compressed;
  SpeechStandin standin(config);
  Lines lines;
  auto manager = make_manager("test-key", lines, with_long_waits(fast_settings(standin)));
  manager->start();
  ASSERT_TRUE(manager->opened());

  const std::string longest = results_of_size(65536);
  ASSERT_EQ(longest.size(), 65536u);
  standin.send_text(0, longest);
  ASSERT_TRUE(lines.wait_for("[Interviewer]: " + transcript_in(longest)));

  const std::string too_long = results_of_size(65537);
  ASSERT_EQ(too_long.size(), 65537u);
  standin.send_text(0, too_long);
  standin.send_results(0, "after the long one");

  // The layer fails the connection: it tells the service "message too big"
  // (1009) and ends, as on any read failure; nothing reopens it.
  ASSERT_TRUE(eventually([&] { return standin.record(0).close_code != 0; }));
  EXPECT_EQ(standin.record(0).close_code, 1009);
  const auto connection = manager->connection.load();
  ASSERT_TRUE(eventually([&] { return !connection->is_open(); }));
  EXPECT_EQ(lines.all().size(), 1u);
  manager->audio_queue.put_nowait(block_of(1));
  ASSERT_TRUE(eventually([&] { return manager->audio_queue.empty(); }));
  EXPECT_TRUE(standin.record(0).frames.empty());
  EXPECT_EQ(standin.connection_count(), 1u);

  const auto begin = Clock::now();
  manager->stop();
  EXPECT_LT(Clock::now() - begin, kPromptly);  // finishing an ended connection returns at once
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageSize,
                         testing::Values(SizeCase{"Compressed", true}, SizeCase{"Plain", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- opening refused, dropped, started twice

TEST(Lifecycle, RefusedOpeningLeavesNoSenderAndTheQueueFills) {
  SpeechStandin::Config config;
  config.api_key = "right";
  SpeechStandin standin(config);
  Lines lines;
  auto manager = make_manager("wrong", lines, with_long_waits(fast_settings(standin)));

  manager->start();

  EXPECT_FALSE(manager->opened());
  EXPECT_TRUE(manager->running.load());  // a later start does nothing
  EXPECT_EQ(manager->send_thread.load(), nullptr);
  for (int i = 0; i < 30; ++i) manager->audio_queue.put_nowait(block_of(i));
  EXPECT_THROW(manager->audio_queue.put_nowait(block_of(30)), QueueFull);
  EXPECT_EQ(manager->audio_queue.size(), 30u);

  const auto begin = Clock::now();
  manager->stop();
  EXPECT_LT(Clock::now() - begin, kPromptly);  // no sender to wait for, nothing to close
  EXPECT_TRUE(manager->audio_queue.empty());
  EXPECT_EQ(standin.connection_count(), 1u);
}

TEST(Lifecycle, ServiceDroppingTheConnectionEndsItForGood) {
  SpeechStandin standin;
  Lines lines;
  auto manager = make_manager("test-key", lines, with_long_waits(fast_settings(standin)));
  manager->start();
  ASSERT_TRUE(manager->opened());
  standin.send_results(0, "before the drop");
  ASSERT_TRUE(lines.wait_for("[Interviewer]: before the drop"));
  manager->audio_queue.put_nowait(block_of(1));
  ASSERT_TRUE(standin.wait_for_frames(0, 1, kWait));

  standin.drop(0);
  auto connection = manager->connection.load();
  ASSERT_TRUE(eventually([&] { return !connection->is_open(); }));

  // The sender keeps draining; the layer sends nothing and nothing reopens.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 30; ++i) manager->audio_queue.put_nowait(block_of(100 + i));
    ASSERT_TRUE(eventually([&] { return manager->audio_queue.empty(); }));
  }
  EXPECT_FALSE(connection->send(block_of(7)));
  EXPECT_EQ(standin.record(0).frames.size(), 1u);
  EXPECT_EQ(standin.connection_count(), 1u);
  EXPECT_EQ(lines.all().size(), 1u);

  const auto begin = Clock::now();
  manager->stop();  // finish on an ended connection returns at once
  EXPECT_LT(Clock::now() - begin, kPromptly);
}

TEST(Lifecycle, ASecondStartDoesNothing) {
  SpeechStandin standin;
  Lines lines;
  auto manager = make_manager("test-key", lines, fast_settings(standin));
  manager->start();
  ASSERT_TRUE(manager->opened());
  const auto connection = manager->connection.load();
  const auto sender = manager->send_thread.load();

  manager->start();

  EXPECT_EQ(manager->connection.load(), connection);
  EXPECT_EQ(manager->send_thread.load(), sender);
  EXPECT_EQ(standin.connection_count(), 1u);
  manager->stop();
}

// ---- streaming and stopping

TEST(Streaming, BlocksArriveByteExactInOrderAndStopClosesTheStream) {
  SpeechStandin standin;
  Lines lines;
  auto manager = make_manager("test-key", lines, fast_settings(standin));
  manager->start();
  ASSERT_TRUE(manager->opened());

  constexpr int kBlocks = 200;
  ASSERT_TRUE(feed(*manager, kBlocks));
  ASSERT_TRUE(standin.wait_for_frames(0, kBlocks, kWait));
  const auto record = standin.record(0);
  ASSERT_EQ(record.frames.size(), static_cast<std::size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(record.frames[i].bytes, block_of(i)) << "block " << i;

  manager->stop();
  ASSERT_TRUE(standin.wait_for_end(0, kWait));
  const auto closed = standin.record(0);
  EXPECT_EQ(closed.texts, std::vector<std::string>{R"({"type":"CloseStream"})"});
  EXPECT_TRUE(closed.closed_cleanly);
  EXPECT_EQ(closed.frames.size(), static_cast<std::size_t>(kBlocks));
  EXPECT_FALSE(manager->running.load());
  EXPECT_TRUE(manager->audio_queue.empty());
  EXPECT_FALSE(manager->connection.load()->is_open());
}

TEST(Streaming, PingsAndResultsFromTheServiceAreHandledWhileBlocksStream) {
  // The sender writes blocks on its own thread while the receive thread reads
  // results and answers pings on the same TLS stream: every frame of both
  // directions must come through whole and in order.
  SpeechStandin standin;
  Lines lines;
  auto manager = make_manager("test-key", lines, fast_settings(standin));
  manager->start();
  ASSERT_TRUE(manager->opened());

  constexpr int kBlocks = 300;
  constexpr int kRounds = 25;
  std::atomic<bool> fed{false};
  std::thread feeder([&] { fed = feed(*manager, kBlocks); });
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    standin.ping(0);
    standin.send_results(0, "line " + std::to_string(round));
    expected.push_back("[Interviewer]: line " + std::to_string(round));
  }
  feeder.join();
  ASSERT_TRUE(fed.load());

  ASSERT_TRUE(standin.wait_for_frames(0, kBlocks, kWait));
  ASSERT_TRUE(standin.wait_for_pongs(0, kRounds, kWait));
  ASSERT_TRUE(lines.wait_for(expected.back()));
  EXPECT_EQ(lines.all(), expected);
  const auto record = standin.record(0);
  ASSERT_EQ(record.frames.size(), static_cast<std::size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(record.frames[i].bytes, block_of(i)) << "block " << i;
  EXPECT_FALSE(record.ended);

  manager->stop();
  ASSERT_TRUE(standin.wait_for_end(0, kWait));
  EXPECT_TRUE(standin.record(0).closed_cleanly);
  EXPECT_EQ(standin.record(0).texts, std::vector<std::string>{R"({"type":"CloseStream"})"});
}

TEST(Streaming, TwoConnectionsOpenedTogetherEachCarryTheirOwnBlocksAndLines) {
  // Both connections of the program share the process's TLS set-up; they are
  // opened on two threads at once, stream side by side and get their own lines.
  SpeechStandin standin;
  Lines candidate_lines, interviewer_lines;
  auto candidate = make_manager("test-key", candidate_lines, fast_settings(standin), "Candidate");
  auto interviewer = make_manager("test-key", interviewer_lines, fast_settings(standin), "Interviewer");
  std::thread other([&] { interviewer->start(); });
  candidate->start();
  other.join();
  ASSERT_TRUE(candidate->opened());
  ASSERT_TRUE(interviewer->opened());
  ASSERT_EQ(standin.connection_count(), 2u);

  constexpr std::uint32_t kBlocks = 60;
  std::atomic<bool> interviewer_fed{false};
  std::thread feeder([&] { interviewer_fed = feed(*interviewer, kBlocks, 10000); });
  const bool candidate_fed = feed(*candidate, kBlocks, 0);
  feeder.join();
  ASSERT_TRUE(candidate_fed);
  ASSERT_TRUE(interviewer_fed.load());
  ASSERT_TRUE(standin.wait_for_frames(0, kBlocks, kWait));
  ASSERT_TRUE(standin.wait_for_frames(1, kBlocks, kWait));
  // Which TCP connection is whose depends on who connected first.
  const auto first = standin.record(0);
  const std::uint32_t base0 = first.frames.front().bytes == block_of(0) ? 0 : 10000;
  const auto second = standin.record(1);
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(first.frames[i].bytes, block_of(base0 + i)) << "block " << i;
    ASSERT_EQ(second.frames[i].bytes, block_of((10000 - base0) + i)) << "block " << i;
  }
  standin.send_results(0, "zero");
  standin.send_results(1, "one");
  const bool candidate_first = base0 == 0;
  ASSERT_TRUE(candidate_lines.wait_for(candidate_first ? "[Candidate]: zero" : "[Candidate]: one"));
  ASSERT_TRUE(interviewer_lines.wait_for(candidate_first ? "[Interviewer]: one" : "[Interviewer]: zero"));
  EXPECT_EQ(candidate_lines.all().size(), 1u);
  EXPECT_EQ(interviewer_lines.all().size(), 1u);

  candidate->stop();
  interviewer->stop();
  ASSERT_TRUE(standin.wait_for_end(0, kWait));
  ASSERT_TRUE(standin.wait_for_end(1, kWait));
  EXPECT_TRUE(standin.record(0).closed_cleanly);
  EXPECT_TRUE(standin.record(1).closed_cleanly);
}

TEST(Streaming, StopDoesNotWaitLongerThanItsBoundsForAStuckSender) {
  SpeechStandin::Config config;
  config.stall_reading = true;
  SpeechStandin standin(config);
  Lines lines;
  auto settings = fast_settings(standin);
  settings.sender_wait = 300ms;
  settings.close_timeout = 300ms;
  auto manager = make_manager("test-key", lines, settings);
  manager->start();
  ASSERT_TRUE(manager->opened());

  ASSERT_TRUE(back_up(*manager, 20s)) << "the sender never got stuck";

  const auto begin = Clock::now();
  manager->stop();
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, settings.sender_wait);
  // A stop() that ignored these bounds would wait for the sender for good, or
  // for a default time-out of 10 s; 5 s of slack keeps a loaded run clear of that.
  EXPECT_LT(took, settings.sender_wait + settings.finish_pause + settings.close_timeout + 5000ms);
  // Forcing the connection shut released the sender, which then ended.
  EXPECT_EQ(manager->send_thread.load()->wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(manager->audio_queue.empty());
}

TEST(Streaming, AStoppedManagerIsFreedWithItsConnection) {
  SpeechStandin standin;
  Lines lines;
  auto manager = make_manager("test-key", lines, fast_settings(standin));
  manager->start();
  ASSERT_TRUE(manager->opened());
  std::weak_ptr<DeepgramManager> weak_manager = manager;
  std::weak_ptr<live::Connection> weak_connection = manager->connection.load();

  manager->stop();
  manager.reset();

  EXPECT_TRUE(eventually([&] { return weak_manager.expired() && weak_connection.expired(); }));
}

// ---- the capture thread's put: direct writes and the queue

// Puts numbered blocks the way the capture thread does, on a thread of its
// own, and measures how long each put took. It makes no put while the queue
// holds `pause_at_queue_size` blocks, so that no block is dropped (the real
// capture thread would drop at the queue's capacity); finish() ends it.
class CaptureFeeder {
 public:
  explicit CaptureFeeder(std::shared_ptr<DeepgramManager> manager, std::size_t pause_at_queue_size)
      : manager_(std::move(manager)), pause_at_(pause_at_queue_size) {
    thread_ = std::thread([this] { run(); });
  }
  ~CaptureFeeder() {
    finish();
    if (thread_.joinable()) thread_.join();
  }
  void finish() { finish_ = true; }
  void join() { thread_.join(); }

  std::uint32_t put() const { return put_.load(); }
  std::uint32_t dropped() const { return dropped_.load(); }
  Clock::duration longest_put() const { return Clock::duration(longest_.load()); }

 private:
  void run() {
    while (!finish_) {
      if (manager_->audio_queue.size() >= pause_at_) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const std::uint32_t number = put_.load();
      const auto begin = Clock::now();
      try {
        manager_->put_audio(block_of(number));
      } catch (const QueueFull&) {
        ++dropped_;
      }
      const auto took = (Clock::now() - begin).count();
      if (took > longest_.load()) longest_ = took;
      put_ = number + 1;
      std::this_thread::sleep_for(1ms);  // the pace of a capture cycle, shortened
    }
  }

  const std::shared_ptr<DeepgramManager> manager_;
  const std::size_t pause_at_;
  std::atomic<bool> finish_{false};
  std::atomic<std::uint32_t> put_{0};
  std::atomic<std::uint32_t> dropped_{0};
  std::atomic<Clock::rep> longest_{0};
  std::thread thread_;
};

// A put hands over a block without ever waiting for the network: this bound
// is far above a put's few microseconds and far below a write held up by a
// full socket, which waits until the service reads again.
constexpr auto kLongestPut = 250ms;

// An opened manager on a service whose socket fills after a few blocks once
// it stops reading.
class CapturePutOnSmallSocket : public ::testing::Test {
 protected:
  static SpeechStandin::Config small_socket() {
    SpeechStandin::Config config;
    config.receive_buffer_bytes = 4096;
    return config;
  }
  void SetUp() override {
    manager->start();
    ASSERT_TRUE(manager->opened());
  }
  // The service received exactly these blocks, once each, in this order.
  void expect_received_in_order(const std::vector<std::uint32_t>& numbers) {
    ASSERT_TRUE(standin.wait_for_frames(0, numbers.size(), kWait));
    const auto record = standin.record(0);
    ASSERT_EQ(record.frames.size(), numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      ASSERT_TRUE(record.frames[i].bytes == block_of(numbers[i])) << "frame " << i << " is not block " << numbers[i];
    }
  }

  SpeechStandin standin{small_socket()};
  Lines lines;
  std::shared_ptr<DeepgramManager> manager = make_manager("test-key", lines, fast_settings(standin));
};

TEST_F(CapturePutOnSmallSocket, BlocksWrittenDirectlyAndQueuedAcrossAFullSocketArriveOnceInOrder) {
  CaptureFeeder feeder(manager, /*pause_at_queue_size=*/20);
  // Reading resumes before the feeder is joined, whatever way the test ends.
  ReadingReleasedAtEnd reading_released{standin};
  // With the service reading, the queue stays empty and the capture side
  // writes the blocks itself.
  ASSERT_TRUE(eventually([&] { return manager->direct_writes() >= 50; }));

  // The service stops reading: the socket fills, then blocks go through the
  // queue and the sender stays stuck in its write.
  standin.hold_reading(0);
  ASSERT_TRUE(eventually([&] { return manager->audio_queue.size() >= 20; }, 30s))
      << "the socket never filled, or a put got stuck on it";
  const std::size_t direct_before_release = manager->direct_writes();

  // The service reads again: the queue drains, then direct writes resume.
  standin.release_reading(0);
  ASSERT_TRUE(eventually([&] { return manager->direct_writes() >= direct_before_release + 50; }, 30s));
  feeder.finish();
  feeder.join();

  const std::uint32_t total = feeder.put();
  EXPECT_EQ(feeder.dropped(), 0u);
  EXPECT_LT(feeder.longest_put(), kLongestPut);
  EXPECT_GE(total - manager->direct_writes(), 20u) << "no block went through the queue";
  std::vector<std::uint32_t> all(total);
  std::iota(all.begin(), all.end(), 0u);
  expect_received_in_order(all);
  manager->stop();
}

TEST_F(CapturePutOnSmallSocket, AFullSocketAndQueueDropTheNewestBlockWithoutWaiting) {
  standin.hold_reading(0);

  // Puts as fast as the capture thread could, until the full queue has made
  // it drop blocks many times over. On a thread of its own, so that a put
  // stuck on the full socket fails the test instead of hanging it.
  std::vector<std::uint32_t> accepted;
  Clock::duration longest{};
  auto putting = std::async(std::launch::async, [&] {
    for (std::uint32_t number = 0, drops = 0; drops < 100; ++number) {
      const auto begin = Clock::now();
      try {
        manager->put_audio(block_of(number));
        accepted.push_back(number);
      } catch (const QueueFull&) {
        ++drops;
      }
      longest = std::max(longest, Clock::now() - begin);
    }
  });
  const bool filled = putting.wait_for(30s) == std::future_status::ready;
  if (!filled) standin.release_reading(0);  // frees a stuck put, then the thread ends
  ASSERT_TRUE(filled) << "the puts never filled the queue";
  EXPECT_LT(longest, kLongestPut);

  // Everything accepted arrives once, in order; no dropped block ever does.
  standin.release_reading(0);
  ASSERT_TRUE(standin.wait_for_frames(0, accepted.size(), kWait));
  ASSERT_TRUE(eventually([&] { return manager->audio_queue.empty(); }));
  manager->stop();
  expect_received_in_order(accepted);
}

TEST(CapturePut, OrderHoldsWhileDirectAndQueuedWritesAlternateQuickly) {
  SpeechStandin standin;
  Lines lines;
  auto manager = make_manager("test-key", lines, fast_settings(standin));
  manager->start();
  ASSERT_TRUE(manager->opened());

  // Results from the service keep the receive side at the stream now and
  // then, so puts back to back keep switching between writing directly and
  // queueing behind a sender that is writing.
  std::atomic<bool> putting{true};
  std::thread service([&] {
    for (int i = 0; putting.load(); ++i) {
      standin.send_results(0, "line " + std::to_string(i));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::uint32_t> accepted;
  constexpr std::uint32_t kPuts = 20000;
  for (std::uint32_t number = 0; number < kPuts; ++number) {
    try {
      manager->put_audio(block_of(number));
      accepted.push_back(number);
    } catch (const QueueFull&) {
    }
  }
  putting = false;
  service.join();

  ASSERT_TRUE(standin.wait_for_frames(0, accepted.size(), 4 * kWait));
  manager->stop();
  const auto record = standin.record(0);
  ASSERT_EQ(record.frames.size(), accepted.size());
  EXPECT_GT(manager->direct_writes(), 0u);
  EXPECT_LT(manager->direct_writes(), accepted.size()) << "no block went through the queue";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    ASSERT_TRUE(record.frames[i].bytes == block_of(accepted[i])) << "frame " << i << " is not block " << accepted[i];
  }
}

struct NoDirectWriteCase {
  const char* name;
  bool service_refuses;  // the handshake fails: no sender thread
  bool start;
  bool stop;
};

void PrintTo(const NoDirectWriteCase& c, std::ostream* out) { *out << c.name; }

class CapturePutQueues : public testing::TestWithParam<NoDirectWriteCase> {};

// Without a running sender and a running connection the block waits in the
// queue, as a plain put_nowait would leave it.
TEST_P(CapturePutQueues, WhenNoSenderRunsOrStopHasBegun) {
  const auto& c = GetParam();
  SpeechStandin standin;
  Lines lines;
  auto manager = make_manager(c.service_refuses ? "wrong-key" : "test-key", lines, fast_settings(standin));
  if (c.start) manager->start();
  if (c.stop) manager->stop();

  manager->put_audio(block_of(7));
  EXPECT_EQ(manager->audio_queue.size(), 1u);
  EXPECT_EQ(manager->direct_writes(), 0u);
  if (standin.connection_count() > 0) {
    ASSERT_TRUE(standin.wait_for_status(0, kWait));
    EXPECT_TRUE(standin.record(0).frames.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(CapturePut, CapturePutQueues,
                         testing::Values(NoDirectWriteCase{"NeverStarted", false, false, false},
                                         NoDirectWriteCase{"OpeningRefused", true, true, false},
                                         NoDirectWriteCase{"Stopped", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a stuck uplink: writes that wait hold up nothing else

// Socket settings of hosts on which a socket stops taking data early: with
// TCP_NOTSENT_LOWAT a socket takes no more once that many of its bytes are
// unsent, however much room SO_SNDBUF leaves.
struct HostileSocketCase {
  const char* name;
  int notsent_lowat;  // bytes; 0 = the system's setting
  int send_buffer;    // bytes; 0 = the system's setting
};

void PrintTo(const HostileSocketCase& c, std::ostream* out) { *out << c.name; }

// Gives the client's socket of `connection` the case's settings.
void make_hostile(const SpeechStandin& standin, std::size_t connection, const HostileSocketCase& c) {
  const int fd = test::own_tcp_socket(standin.record(connection).client_port, standin.port());
  ASSERT_GE(fd, 0) << "the client's socket was not found";
  if (c.notsent_lowat > 0) {
    ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &c.notsent_lowat, sizeof c.notsent_lowat), 0);
  }
  if (c.send_buffer > 0) {
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &c.send_buffer, sizeof c.send_buffer), 0);
  }
}

// A put never waits for the network: far above a put's microseconds, far
// below a write held up by a socket that takes nothing, which lasts until
// the service reads again.
constexpr auto kPutBound = 50ms;

class HostileSocket : public testing::TestWithParam<HostileSocketCase> {};

TEST_P(HostileSocket, PutsNeverWaitTheOtherSourceFlowsAndEveryAcceptedBlockArrivesInOrder) {
  SpeechStandin::Config config;
  config.receive_buffer_bytes = 4096;
  SpeechStandin standin(config);
  Lines lines;
  auto held = make_manager("test-key", lines, fast_settings(standin), "Interviewer");
  auto other = make_manager("test-key", lines, fast_settings(standin), "Candidate");
  held->start();
  other->start();
  ASSERT_TRUE(held->opened());
  ASSERT_TRUE(other->opened());
  ASSERT_EQ(standin.connection_count(), 2u);  // connection 0 is held's: it opened first
  make_hostile(standin, 0, GetParam());
  standin.hold_reading(0);
  ReadingReleasedAtEnd reading_released{standin};

  // One capture thread puts into both, in turn, as the program's does.
  constexpr std::uint32_t kPuts = 1000;
  std::vector<std::uint32_t> held_accepted, other_accepted;
  std::uint32_t held_dropped = 0, other_dropped = 0;
  Clock::duration longest{};
  auto capture = std::async(std::launch::async, [&] {
    const auto put = [&](DeepgramManager& manager, std::uint32_t number, std::vector<std::uint32_t>& accepted,
                         std::uint32_t& dropped) {
      const auto begin = Clock::now();
      try {
        manager.put_audio(block_of(number));
        accepted.push_back(number);
      } catch (const QueueFull&) {
        ++dropped;
      }
      longest = std::max(longest, Clock::now() - begin);
    };
    for (std::uint32_t i = 0; i < kPuts; ++i) {
      put(*held, i, held_accepted, held_dropped);
      put(*other, 100000 + i, other_accepted, other_dropped);
      std::this_thread::sleep_for(1ms);  // a capture cycle, shortened
    }
  });
  const bool finished = capture.wait_for(30s) == std::future_status::ready;
  if (!finished) standin.release_reading(0);  // frees a stuck put, so that the test can end
  ASSERT_TRUE(finished) << "a put got stuck";
  EXPECT_LT(longest, kPutBound);
  EXPECT_GT(held_dropped, 0u) << "the held connection never backed up";

  // The other source's blocks all arrived while the held one still takes nothing.
  EXPECT_EQ(other_dropped, 0u);
  ASSERT_TRUE(standin.wait_for_frames(1, other_accepted.size(), kWait));
  EXPECT_LT(standin.record(0).frames.size(), held_accepted.size());

  standin.release_reading(0);
  ASSERT_TRUE(standin.wait_for_frames(0, held_accepted.size(), 4 * kWait));
  held->stop();
  other->stop();
  for (const auto& [connection, accepted] : {std::pair{0, &held_accepted}, std::pair{1, &other_accepted}}) {
    const auto record = standin.record(connection);
    ASSERT_EQ(record.frames.size(), accepted->size()) << "connection " << connection;
    for (std::size_t i = 0; i < accepted->size(); ++i) {
      ASSERT_TRUE(record.frames[i].bytes == block_of((*accepted)[i]))
          << "connection " << connection << ": frame " << i << " is not block " << (*accepted)[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    StuckUplink, HostileSocket,
    testing::Values(HostileSocketCase{"NotSentLowWaterMarkWithASmallSendBuffer", 16384, 65536},
                    HostileSocketCase{"NotSentLowWaterMarkOfOneByte", 1, 0},
                    HostileSocketCase{"TinySendBuffer", 0, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StuckUplink, ResultsReachTheCallbackWhileTheWritesWait) {
  SpeechStandin::Config config;
  config.receive_buffer_bytes = 4096;
  SpeechStandin standin(config);
  Lines lines;
  auto manager = make_manager("test-key", lines, fast_settings(standin));
  manager->start();
  ASSERT_TRUE(manager->opened());
  standin.hold_reading(0);
  ReadingReleasedAtEnd reading_released{standin};

  ASSERT_TRUE(back_up(*manager, 30s)) << "the writes never backed up";

  standin.send_results(0, "still listening");
  EXPECT_TRUE(lines.wait_for("[Interviewer]: still listening", 1000ms));
  EXPECT_EQ(manager->audio_queue.size(), manager->audio_queue.capacity()) << "the writes were not stuck";

  standin.release_reading(0);
  ASSERT_TRUE(eventually([&] { return manager->audio_queue.empty(); }, 4 * kWait));
  manager->stop();
}

TEST(Streaming, KeyUpdatesTheServiceAsksForAreAnsweredWhileBlocksStream) {
  // A TLS 1.3 key update asked for by the service makes the client write its
  // own from inside a read: that write must reach the wire whole and in
  // order with the blocks, or nothing the client sends after it decrypts.
  SpeechStandin standin;
  Lines lines;
  auto manager = make_manager("test-key", lines, fast_settings(standin));
  manager->start();
  ASSERT_TRUE(manager->opened());

  CaptureFeeder feeder(manager, /*pause_at_queue_size=*/20);
  std::vector<std::string> expected;
  for (int round = 0; round < 50; ++round) {
    standin.key_update(0);
    standin.send_results(0, "line " + std::to_string(round));
    expected.push_back("[Interviewer]: line " + std::to_string(round));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(lines.wait_for(expected.back()));
  feeder.finish();
  feeder.join();

  ASSERT_TRUE(standin.wait_for_frames(0, feeder.put(), kWait));
  EXPECT_EQ(lines.all(), expected);
  const auto record = standin.record(0);
  EXPECT_FALSE(record.ended);
  ASSERT_EQ(record.frames.size(), feeder.put());
  for (std::uint32_t i = 0; i < feeder.put(); ++i) ASSERT_TRUE(record.frames[i].bytes == block_of(i)) << "block " << i;
  manager->stop();
  ASSERT_TRUE(standin.wait_for_end(0, kWait));
  EXPECT_TRUE(standin.record(0).closed_cleanly);
}

TEST(ServiceClose, APingFloodThenAClosingHandshakeWhileBlocksStreamKeepEveryFrameWholeAndInOrder) {
  SpeechStandin::Config config;
  config.record_wire = true;
  SpeechStandin standin(config);
  Lines lines;
  auto manager = make_manager("test-key", lines, fast_settings(standin));
  manager->start();
  ASSERT_TRUE(manager->opened());

  // Blocks go out both ways: written by the capture side itself, and queued
  // for the sender whenever the receive side (answering pings) holds the stream.
  CaptureFeeder feeder(manager, /*pause_at_queue_size=*/20);
  ASSERT_TRUE(eventually([&] { return manager->direct_writes() >= 50; }));
  constexpr std::size_t kPings = 500;
  for (std::size_t i = 0; i < kPings; ++i) standin.ping(0);
  ASSERT_TRUE(standin.wait_for_pongs(0, kPings, 4 * kWait));
  standin.close(0);
  ASSERT_TRUE(standin.wait_for_end(0, kWait));
  feeder.finish();
  feeder.join();
  manager->stop();

  const auto record = standin.record(0);
  EXPECT_TRUE(record.closed_cleanly);
  const auto frames = SpeechStandin::client_frames(record.wire);
  ASSERT_TRUE(frames.has_value()) << "a frame on the wire is torn or malformed";
  std::size_t pongs = 0, blocks = 0, closes = 0;
  for (const auto& frame : *frames) {
    ASSERT_EQ(closes, 0u) << "a frame (opcode " << frame.opcode << ") came after the close frame";
    ASSERT_TRUE(frame.fin);
    switch (frame.opcode) {
      case 0x2:
        ASSERT_TRUE(frame.payload == block_of(static_cast<std::uint32_t>(blocks)))
            << "frame " << blocks << " on the wire is not block " << blocks;
        ++blocks;
        break;
      case 0xA: ++pongs; break;
      case 0x8: ++closes; break;
      default: FAIL() << "unexpected frame, opcode " << frame.opcode;
    }
  }
  EXPECT_EQ(pongs, kPings);
  EXPECT_EQ(closes, 1u);
  EXPECT_GE(blocks, record.frames.size());
  EXPECT_LE(blocks, feeder.put());
  EXPECT_GT(manager->direct_writes(), 0u);
  EXPECT_LT(manager->direct_writes(), blocks) << "no block went through the queue";
}

// ---- opening failures

std::string self_signed_dir() {
  static const std::string dir = [] {
    const auto path = std::filesystem::temp_directory_path() / ("pellamor-untrusted-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    const std::string command =
        "cd '" + path.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::string();
    return path.string();
  }();
  return dir;
}

struct RefusedCase {
  const char* name;
  std::function<void(SpeechStandin::Config&)> setup;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class OpeningRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(OpeningRefused, ReportsNotOpenedWithinTheOpeningTimeout) {
  SpeechStandin::Config config;
  GetParam().setup(config);
  SpeechStandin standin(config);
  Lines lines;
  auto settings = fast_settings(standin);
  settings.open_timeout = 500ms;
  auto manager = make_manager("test-key", lines, settings);

  const auto begin = Clock::now();
  manager->start();
  // Far over the 500 ms asked for, far under the default 10 s a start that
  // ignored the setting would wait for a stalled handshake.
  EXPECT_LT(Clock::now() - begin, 5000ms);

  EXPECT_FALSE(manager->opened());
  EXPECT_EQ(manager->send_thread.load(), nullptr);
  EXPECT_EQ(standin.record(0).status, 0);  // the WebSocket handshake never reached the service
  manager->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Tls, OpeningRefused,
    testing::Values(RefusedCase{"UntrustedCertificate",
                                [](SpeechStandin::Config& c) {
                                  const auto dir = self_signed_dir();
                                  ASSERT_FALSE(dir.empty());
                                  c.tls = [dir] {
                                    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
                                    ctx.use_certificate_chain_file(dir + "/cert.pem");
                                    ctx.use_private_key_file(dir + "/key.pem", boost::asio::ssl::context::pem);
                                    return ctx;
                                  };
                                }},
                    RefusedCase{"CertificateForAnotherHost", [](SpeechStandin::Config& c) { c.address = "127.0.0.2"; }},
                    RefusedCase{"StalledHandshake", [](SpeechStandin::Config& c) { c.stall_handshake = true; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the layer on its own

// The events a connection's handlers saw, in order. Shared with the handlers,
// which the receive thread may still hold if an assertion ends a test early.
struct EventLog {
  std::mutex mutex;
  std::vector<std::string> events;
  void note(std::string what) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(what));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST(Layer, FinishOnAConnectionThatNeverOpenedReturnsAtOnce) {
  live::Client client("k", "wss://127.0.0.1:1", live::Timeouts{kLongWait, kLongWait, kLongWait});
  auto connection = client.live();
  const auto begin = Clock::now();
  connection->finish();
  EXPECT_FALSE(connection->send("x"));
  EXPECT_FALSE(connection->start({}));  // nothing listens on port 1
  connection->finish();
  EXPECT_LT(Clock::now() - begin, kPromptly);
  EXPECT_FALSE(connection->is_open());
}

TEST(Layer, AMessageOverTheBoundEndsTheConnectionWithAnErrorEvent) {
  SpeechStandin standin;
  live::Client client("test-key", standin.base_url(), live::Timeouts{3000ms, 1000ms, 50ms}, test::test_ca_file());
  auto connection = client.live();
  auto log = std::make_shared<EventLog>();
  auto note = [log](std::string what) { log->note(std::move(what)); };
  connection->on(live::Event::transcript, [note](live::Connection&, const nlohmann::json&) { note("transcript"); });
  connection->on(live::Event::error, [note](live::Connection&, const nlohmann::json&) { note("error"); });
  connection->on(live::Event::close, [note](live::Connection&, const nlohmann::json&) { note("close"); });
  const live::Options options{{"channels", "1"},       {"encoding", "linear16"},  {"endpointing", "300"},
                              {"interim_results", "false"}, {"language", "en-US"}, {"model", "nova-2"},
                              {"punctuate", "true"},     {"sample_rate", "16000"}, {"smart_format", "true"}};
  ASSERT_TRUE(connection->start(options));

  // 16 MiB of "[": far beyond the bound, and a nesting bomb besides.
  standin.send_text(0, std::string(16u << 20, '['));
  standin.send_results(0, "after the bomb");

  ASSERT_TRUE(eventually([&] { return !log->seen().empty(); }));
  EXPECT_FALSE(connection->is_open());
  EXPECT_FALSE(connection->send("x"));
  connection->finish();  // returns at once: the connection has ended
  // The bomb goes out uncompressed, so the service may still be writing it when
  // the client gives up: its close frame ("message too big") may never be read
  // there. The connection must be gone all the same.
  ASSERT_TRUE(eventually([&] { return standin.record(0).ended; }));
  EXPECT_THAT(standin.record(0).close_code, testing::AnyOf(0, 1009));
  EXPECT_EQ(log->seen(), std::vector<std::string>{"error"});
}

TEST(Layer, EventsArriveInOrderOpenTranscriptClose) {
  SpeechStandin standin;
  live::Client client("test-key", standin.base_url(), live::Timeouts{3000ms, 1000ms, 50ms}, test::test_ca_file());
  auto connection = client.live();
  auto log = std::make_shared<EventLog>();
  auto note = [log](std::string what) { log->note(std::move(what)); };
  connection->on(live::Event::open, [note](live::Connection&, const nlohmann::json&) { note("open"); });
  connection->on(live::Event::transcript, [note](live::Connection&, const nlohmann::json& result) {
    note("transcript:" + result["channel"]["alternatives"][0]["transcript"].get<std::string>());
  });
  connection->on(live::Event::error, [note](live::Connection&, const nlohmann::json&) { note("error"); });
  connection->on(live::Event::close, [note](live::Connection&, const nlohmann::json&) { note("close"); });

  ASSERT_TRUE(connection->start({{"sample_rate", "16000"},
                                 {"model", "nova-2"},
                                 {"smart_format", "true"},
                                 {"language", "en-US"},
                                 {"punctuate", "true"},
                                 {"interim_results", "false"},
                                 {"encoding", "linear16"},
                                 {"channels", "1"},
                                 {"endpointing", "300"}}));
  standin.send_results(0, "hi");
  ASSERT_TRUE(eventually([&] { return log->seen().size() >= 2; }));
  connection->finish();

  EXPECT_EQ(standin.record(0).target, "/v1/listen?" + SpeechStandin::expected_query());  // sorted by name
  EXPECT_EQ(log->seen(), (std::vector<std::string>{"open", "transcript:hi", "close"}));
}

}  // namespace
}  // namespace pellamor
