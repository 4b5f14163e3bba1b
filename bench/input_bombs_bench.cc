// Peak memory of the process while outside input built to eat memory goes
// through the real paths, over TLS from the local stand-ins:
//   key     a key document of 30,000,000 bytes of "[" (the key fetch)
//   ai      an AI reply of 30,000,000 bytes of "[" (one answer request)
//   speech  a speech message of 16 MiB of "[", about 16 KB on the wire with
//           compression (the live-transcription layer), then a normal result
// Each kind runs in a process of its own, since the figure is the process's
// peak resident set (VmHWM). A plain measurement program (not a Google
// Benchmark); needs the test CA of build/test (made by any test run).
//   build/test/bench/input_bombs_bench key|ai|speech
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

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

int run_key() {
  const std::string body(30'000'000, '[');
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

int run_ai() {
  pellamor::test::AiStandin service("bench-key");
  service.respond_with(pellamor::test::AiReply::raw(200, std::string(30'000'000, '[')));
  std::printf("ai: set-up done, peak %.1f MB\n", peak_mb());
  const pellamor::GeminiClient client("bench-key", pellamor::GeminiSettings{service.base_url(), 60s});
  const auto begin = std::chrono::steady_clock::now();
  auto stream = client.generate_response_stream("Q?");
  const auto piece = stream->next();
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  std::printf("ai: first piece \"%s\", %.0f ms, peak %.1f MB\n", piece ? piece->c_str() : "(none)", took, peak_mb());
  return 0;
}

int run_speech() {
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
  standin.send_text(0, std::string(16u << 20, '['));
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

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "key") return run_key();
  if (kind == "ai") return run_ai();
  if (kind == "speech") return run_speech();
  std::fprintf(stderr, "usage: %s key|ai|speech\n", argv[0]);
  return 2;
}
