// Capture figures on a private PulseAudio server:
//  - latency from a tone played into the output device to the loopback block
//    that carries it (p50 / p95, goal p95 <= 48 ms);
//  - blocks per second per source when the microphone and the loopback are
//    read in turn (31.25 expected), with an idle and a silent (suspended) output;
//  - CPU share of the reading thread (goal well under 1 % of one core), and of
//    the whole process (the reading thread plus any other thread the capture
//    layer runs), the number of threads while reading, and context switches
//    per second of the process and of the reading thread.
#include <benchmark/benchmark.h>

#if __has_include("support/pulse_rig.h")

#include <time.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "platform/audio.h"
#include "support/pulse_rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pellamor::audio::Recorder;

constexpr int kRate = 16000;
constexpr std::size_t kBlock = 512;

struct Capture {
  pellamor::test::PulseRig rig;
  std::shared_ptr<pellamor::audio::Backend> pulse = pellamor::audio::make_pulse_backend();
  std::unique_ptr<Recorder> mic = pulse->open_recorder(pulse->default_capture_device(), kRate, 1);
  std::unique_ptr<Recorder> loopback = pulse->open_recorder(pulse->loopback_by_name("Test Speakers"), kRate, 1);

  void read_for(Clock::duration how_long) {
    const auto end = Clock::now() + how_long;
    while (Clock::now() < end) {
      mic->read(kBlock);
      loopback->read(kBlock);
    }
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// Voluntary plus involuntary context switches so far.
double switches(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

double thread_count() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<double>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(i, values.size() - 1)];
}

void BM_LoopbackLatency(benchmark::State& state) {
  for (auto _ : state) {
    Capture capture;
    pellamor::test::SamplePlayer player(capture.rig, "test_speakers", kRate, 1);
    capture.read_for(2s);
    std::vector<float> tone(kRate / 20);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / kRate);
    std::vector<double> latencies;
    const double process_before = process_cpu_seconds();
    const double switches_before = switches(RUSAGE_SELF);
    const auto start = Clock::now();
    for (int n = 0; n < state.range(0); ++n) {
      player.write(tone);
      const auto sent = Clock::now();
      while (Clock::now() - sent < 2s) {
        const auto block = capture.loopback->read(kBlock);
        const bool heard = std::any_of(block.begin(), block.end(), [](float s) { return std::fabs(s) > 0.05f; });
        if (heard) {
          latencies.push_back(seconds(Clock::now() - sent) * 1000.0);
          break;
        }
        capture.mic->read(kBlock);
      }
      capture.read_for(250ms);  // let the tone pass before the next one
    }
    const double wall = seconds(Clock::now() - start);
    // With a low-latency player on the output the server hands over smaller pieces.
    state.counters["process_cpu_pct"] = (process_cpu_seconds() - process_before) / wall * 100.0;
    state.counters["process_switches_per_s"] = (switches(RUSAGE_SELF) - switches_before) / wall;
    state.counters["tones"] = static_cast<double>(latencies.size());
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["max_ms"] = percentile(latencies, 1.0);
  }
}
BENCHMARK(BM_LoopbackLatency)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// Arg: 1 = the output device is suspended (its loopback delivers nothing).
void BM_BlocksPerSecondInTurn(benchmark::State& state) {
  for (auto _ : state) {
    Capture capture;
    if (state.range(0) == 1) capture.rig.pactl({"suspend-sink", "test_speakers", "1"});
    capture.read_for(1s);
    int cycles = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 10s) {
      capture.mic->read(kBlock);
      capture.loopback->read(kBlock);
      ++cycles;
    }
    const double elapsed = seconds(Clock::now() - start);
    state.counters["mic_blocks_per_s"] = cycles / elapsed;
    state.counters["loopback_blocks_per_s"] = cycles / elapsed;
  }
}
BENCHMARK(BM_BlocksPerSecondInTurn)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// Arg: seconds of reading.
void BM_ReadingThreadCpu(benchmark::State& state) {
  for (auto _ : state) {
    Capture capture;
    capture.read_for(1s);
    const double thread_before = thread_cpu_seconds();
    const double process_before = process_cpu_seconds();
    const double thread_switches_before = switches(RUSAGE_THREAD);
    const double process_switches_before = switches(RUSAGE_SELF);
    const auto start = Clock::now();
    capture.read_for(std::chrono::seconds(state.range(0)));
    const double wall = seconds(Clock::now() - start);
    const double reading = (thread_cpu_seconds() - thread_before) / wall * 100.0;
    const double process = (process_cpu_seconds() - process_before) / wall * 100.0;
    state.counters["reading_thread_cpu_pct"] = reading;
    state.counters["other_threads_cpu_pct"] = process - reading;
    state.counters["process_cpu_pct"] = process;
    state.counters["threads"] = thread_count();
    state.counters["process_switches_per_s"] = (switches(RUSAGE_SELF) - process_switches_before) / wall;
    state.counters["reading_thread_switches_per_s"] = (switches(RUSAGE_THREAD) - thread_switches_before) / wall;
  }
}
BENCHMARK(BM_ReadingThreadCpu)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

#else  // the sound-server rig comes with the test support library
#include <cstdio>
int main() {
  std::fputs("capture_bench needs a build with PELLAMOR_TESTS=ON (its sound-server rig)\n", stderr);
  return 1;
}
#endif
