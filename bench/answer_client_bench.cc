// Costs of the answer client: cutting a reply into pieces, and one whole
// request to the local AI stand-in over TLS (needs the test CA made by a test
// run: build/test/test-ca).
#include <benchmark/benchmark.h>

#include <string>

#include "services/gemini_client.h"

namespace {

std::string sample_reply(std::size_t repeats) {
  std::string text;
  for (std::size_t i = 0; i < repeats; ++i) text += "I led a team of five engineers — ünïcödé 🙂 and shipped. ";
  return text;
}

void BM_CutPieces(benchmark::State& state) {
  const std::string reply = sample_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pellamor::cut_pieces(reply));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_CutPieces)->Arg(1)->Arg(40)->Arg(400);

}  // namespace

#if __has_include("support/ai_standin.h")
#include "support/ai_standin.h"

namespace {

void BM_RequestToLocalStandin(benchmark::State& state) {
  pellamor::test::AiStandin service("bench-key");
  service.respond_with(pellamor::test::AiReply::text(sample_reply(10)));
  const pellamor::GeminiClient client("bench-key", pellamor::GeminiSettings{service.base_url()});
  for (auto _ : state) {
    auto stream = client.generate_response_stream("[Interviewer]: Tell me about a project.", "Resume: ...");
    while (auto piece = stream->next()) benchmark::DoNotOptimize(piece);
  }
}
BENCHMARK(BM_RequestToLocalStandin)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
BENCHMARK_MAIN();
