// Peak memory and time of the process while outside input built to eat memory
// or time goes through the real paths, over TLS from the local stand-ins:
//   key          a key document of 30,000,000 bytes of "[" (the key fetch)
//   key-wide     a key document "[{},{},...]" of 33,000,000 bytes
//   ai           an AI reply of 30,000,000 bytes of "[" (one answer request)
//   ai-wide      an AI reply "[{},{},...]" of 3,000,000 bytes
//   speech       a speech message of 16 MiB of "[", about 16 KB on the wire
//                with compression (the live-transcription layer), then a
//                normal result
//   speech-wide  100 speech messages "[{},{},...]" of 63,000 bytes, then a
//                normal result
// and the parse of outside JSON alone (bounded_json::parse), in ms per MB:
//   parse [MB [RUNS]]  flat, wide and deep documents of about MB megabytes
//                      (default 3), the fastest of RUNS parses (default 3)
// Each kind runs in a process of its own, since the figure is the process's
// peak resident set (VmHWM). A plain measurement program (not a Google
// Benchmark); every kind but parse needs the test CA of build/test (made by
// any test run).
//   build/test/bench/input_bombs_bench KIND
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/bounded_json.h"
#include "platform/live_transcription.h"
#include "services/gemini_client.h"
#include "services/key_document.h"
#include "support/ai_standin.h"
#include "support/https_standin.h"
#include "support/speech_standin.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;

// The process's peak resident set so far, in MB (VmHWM of /proc/self/status).
double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// "[{},{},...]" of `bytes` bytes or up to two more: empty objects side by side.
std::string empty_objects(std::size_t bytes) {
  std::string text = "[";
  while (text.size() + 3 < bytes) text += "{},";
  return text + "{}]";
}

int run_key(const std::string& body) {
  pellamor::test::HttpsStandin server(
      [&body](const pellamor::test::RecordedRequest&) { return pellamor::test::Reply::json(body); });
  std::printf("key: set-up done, peak %.1f MB\n", peak_mb());
  pellamor::KeyFetchOptions options;
  options.url = server.url("/keys.json");
  const auto begin = std::chrono::steady_clock::now();
  const auto keys = pellamor::fetch_api_keys_from_cloud(options);
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  std::printf("key: keys %s, %.0f ms, peak %.1f MB\n", keys.first.empty() ? "empty" : "SET", took, peak_mb());
  return 0;
}

int run_ai(std::string body) {
  pellamor::test::AiStandin service("bench-key");
  service.respond_with(pellamor::test::AiReply::raw(200, std::move(body)));
  std::printf("ai: set-up done, peak %.1f MB\n", peak_mb());
  const pellamor::GeminiClient client("bench-key", pellamor::GeminiSettings{service.base_url(), 60s});
  const auto begin = std::chrono::steady_clock::now();
  auto stream = client.generate_response_stream("Q?");
  const auto piece = stream->next();
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  std::printf("ai: first piece \"%s\", %.0f ms, peak %.1f MB\n", piece ? piece->c_str() : "(none)", took, peak_mb());
  return 0;
}

// `wide`: 100 messages of empty objects side by side instead of one of "[".
int run_speech(bool wide) {
  pellamor::test::SpeechStandin standin;
  pellamor::live::Client client(
      "test-key", standin.base_url(), pellamor::live::Timeouts{5000ms, 1000ms, 0ms}, pellamor::test::test_ca_file());
  auto connection = client.live();
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    std::string what;
  };
  auto outcome = std::make_shared<Outcome>();
  auto note = [outcome](std::string what) {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->what = std::move(what);
    }
    outcome->changed.notify_all();
  };
  connection->on(pellamor::live::Event::transcript,
                 [note](pellamor::live::Connection&, const nlohmann::json&) { note("the next result arrived"); });
  connection->on(pellamor::live::Event::error, [note](pellamor::live::Connection&, const nlohmann::json& error) {
    note("error event: " + error.get<std::string>());
  });
  const pellamor::live::Options options{{"channels", "1"},          {"encoding", "linear16"}, {"endpointing", "300"},
                                        {"interim_results", "false"}, {"language", "en-US"},    {"model", "nova-2"},
                                        {"punctuate", "true"},        {"sample_rate", "16000"}, {"smart_format", "true"}};
  if (!connection->start(options)) {
    std::printf("speech: the connection did not open\n");
    return 1;
  }
  std::printf("speech: set-up done, peak %.1f MB\n", peak_mb());
  const auto begin = std::chrono::steady_clock::now();
  if (wide) {
    const std::string message = empty_objects(63'000);
    for (int i = 0; i < 100; ++i) standin.send_text(0, message);
  } else {
    standin.send_text(0, std::string(16u << 20, '['));
  }
  standin.send_results(0, "after the bomb");
  std::unique_lock lock(outcome->mutex);
  const bool done = outcome->changed.wait_for(lock, 120s, [&] { return !outcome->what.empty(); });
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  std::printf("speech: %s, %.0f ms, peak %.1f MB\n", done ? outcome->what.c_str() : "nothing within 120 s", took,
              peak_mb());
  lock.unlock();
  connection->finish();
  return 0;
}

// The alternative to bounded_json::parse's one pass, for comparison: a pass
// of nlohmann's parser that only counts levels (it stops at the first past
// the bound, as the one pass does), then nlohmann's plain parse.
struct LevelCount {
  int open = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const nlohmann::json::string_t&) { return true; }
  bool string(nlohmann::json::string_t&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_array(std::size_t) { return ++open <= pellamor::bounded_json::kMaxDepth; }
  bool start_object(std::size_t) { return ++open <= pellamor::bounded_json::kMaxDepth; }
  bool end_array() {
    --open;
    return true;
  }
  bool end_object() {
    --open;
    return true;
  }
  bool key(nlohmann::json::string_t&) { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }
};

nlohmann::json two_passes(const std::string& text) {
  LevelCount count;
  if (!nlohmann::json::sax_parse(text, &count)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

// The parse alone. Each document is about `megabytes` long; the deep one is
// made of branches that nest exactly to the bound.
int run_parse(double megabytes, int runs) {
  const auto bytes = static_cast<std::size_t>(megabytes * 1e6);
  const auto fill = [bytes](const std::string& open, const std::string& close,
                            const std::function<std::string(int)>& item) {
    std::string text = open;
    for (int i = 0; text.size() < bytes; ++i) text += (i ? "," : "") + item(i);
    return text + close;
  };
  const int levels = pellamor::bounded_json::kMaxDepth - 1;  // inside the outermost array
  const std::string branch = std::string(levels, '[') + std::string(levels, ']');
  const std::pair<const char*, std::string> documents[] = {
      {"flat [0,0,...]", fill("[", "]", [](int) { return "0"; })},
      {"wide [{},{},...]", fill("[", "]", [](int) { return "{}"; })},
      {"wide {\"a0\":{},...}", fill("{", "}", [](int i) { return "\"a" + std::to_string(i) + "\":{}"; })},
      {"deep [[[...64]],...]", fill("[", "]", [&branch](int) { return branch; })},
  };
  const auto fastest_ms = [runs](const std::function<nlohmann::json()>& parse) {
    double fastest = 1e300;
    for (int run = 0; run < runs; ++run) {
      nlohmann::json value;  // destroyed outside the timed part
      const auto begin = std::chrono::steady_clock::now();
      value = parse();
      fastest = std::min(fastest,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      if (value.is_discarded()) std::printf("  (refused!)");
    }
    return fastest;
  };
  std::printf(
      "parse: fastest of %d; bounded = bounded_json::parse, plain = nlohmann::json::parse with no callback (no "
      "bound), 2 passes = a pass counting levels, then plain\n",
      runs);
  for (const auto& [name, text] : documents) {
    const double mb = text.size() / 1e6;
    const double bounded = fastest_ms([&text] { return pellamor::bounded_json::parse(text); });
    const double plain = fastest_ms([&text] { return nlohmann::json::parse(text, nullptr, false); });
    const double two = fastest_ms([&text] { return two_passes(text); });
    std::printf(
        "parse: %-20s %10zu bytes  bounded %9.1f ms = %8.1f ms/MB   plain %8.1f ms/MB   2 passes %8.1f ms/MB   "
        "peak %.1f MB\n",
        name, text.size(), bounded, bounded / mb, plain / mb, two / mb, peak_mb());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "key") return run_key(std::string(30'000'000, '['));
  if (kind == "key-wide") return run_key(empty_objects(33'000'000));
  if (kind == "ai") return run_ai(std::string(30'000'000, '['));
  if (kind == "ai-wide") return run_ai(empty_objects(3'000'000));
  if (kind == "speech") return run_speech(false);
  if (kind == "speech-wide") return run_speech(true);
  if (kind == "parse") return run_parse(argc > 2 ? std::atof(argv[2]) : 3, argc > 3 ? std::atoi(argv[3]) : 3);
  std::fprintf(stderr, "usage: %s key|key-wide|ai|ai-wide|speech|speech-wide|parse [MB [RUNS]]\n", argv[0]);
  return 2;
}
