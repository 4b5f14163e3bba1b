// A long capture run of the built program (bench/soak runs it): a known
// pseudo-random signal played without pause into the microphone's feed
// (mic_feed -> test_mic, a path without resampling), a quiet tone into the
// output device, and both speech connections received by the local stand-in.
// Every 10 s it prints the blocks received per connection, the program's CPU
// share over the interval and its memory; at the end the block rates against
// the 31.25 blocks/s of 16 kHz audio in 512-sample blocks, the blocks missing,
// and whether the microphone's samples arrived exactly as played.
// A plain program (not a Google Benchmark). Usage: soak_bench [SECONDS=600]
#include <atomic>
#include <mutex>
#include <thread>

#include "program_rig.h"
#include "support/app_driver.h"
#include "support/pulse_rig.h"
#include "support/subprocess.h"

namespace pellamor::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 16000;
constexpr double kBlocksPerSecond = kRate / 512.0;  // 31.25

// The microphone's signal: never zero, so silence the path adds (before the
// start, or while the player underruns) is told apart from the signal.
int16_t mic_signal(std::uint64_t i) {
  std::uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  const int magnitude = 256 + static_cast<int>(z % 15744);  // 256..15999
  return static_cast<int16_t>((z >> 32) & 1 ? magnitude : -magnitude);
}

int16_t speaker_signal(std::uint64_t i) {
  return static_cast<int16_t>(3000 * std::sin(2.0 * M_PI * 300.0 * static_cast<double>(i) / kRate));
}

// Plays a generated 16 kHz mono s16 signal into a sink without pause; the
// player's pipe paces the writes.
class Feeder {
 public:
  Feeder(const test::PulseRig& rig, const std::string& sink, int16_t (*signal)(std::uint64_t))
      : child_(rig.with_server({"pacat", "--playback", "-d", sink, "--raw", "--format=s16le", "--rate=16000",
                                "--channels=1", "--latency-msec=40"}),
               /*feed_stdin=*/true),
        thread_([this, signal] {
          std::vector<int16_t> chunk(kRate / 20);
          while (running_) {
            for (auto& s : chunk) s = signal(written_++);
            if (!child_.write(chunk.data(), chunk.size() * sizeof(int16_t))) break;
          }
        }) {}
  ~Feeder() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t written() const { return written_; }

 private:
  test::ChildProcess child_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> written_{0};
  std::thread thread_;
};

// What one connection delivered, recorded on the stand-in's thread.
struct Received {
  std::mutex mutex;
  std::vector<int16_t> samples;
  std::size_t blocks = 0, odd_blocks = 0;  // odd: not 1024 bytes
  Clock::time_point first, last;
};

struct Exactness {
  bool found = false;
  std::string mapping;
  std::size_t compared = 0, mismatched = 0, zeros = 0, start_index = 0;
  std::size_t first_mismatch = 0;
};

// Looks for the played signal in `received` (zeros skipped): it must appear
// from some start index on, every sample in order, through one of the
// conversions the path may apply (none, or PulseAudio's x/32768 to float then
// the program's truncating x*32767 back, which moves every sample one step
// toward zero).
Exactness check_exact(const std::vector<int16_t>& received) {
  Exactness e;
  std::vector<int16_t> nz;
  nz.reserve(received.size());
  for (int16_t s : received) (s == 0 ? ++e.zeros : (nz.push_back(s), 0));
  const auto identity = [](int16_t v) { return v; };
  const auto truncated = [](int16_t v) { return static_cast<int16_t>(v > 0 ? v - 1 : v + 1); };
  constexpr std::size_t kProbe = 32, kSearch = 20 * kRate;
  if (nz.size() < kProbe) return e;
  for (int m = 0; m < 2 && !e.found; ++m) {
    for (std::size_t start = 0; start < kSearch && !e.found; ++start) {
      bool all = true;
      for (std::size_t k = 0; k < kProbe && all; ++k) {
        const int16_t p = mic_signal(start + k);
        all = nz[k] == (m == 0 ? identity(p) : truncated(p));
      }
      if (!all) continue;
      e.found = true;
      e.start_index = start;
      e.mapping = m == 0 ? "identical" : "each sample one step toward zero (x/32768 to float, x*32767 truncated back)";
      for (std::size_t k = 0; k < nz.size(); ++k) {
        const int16_t p = mic_signal(start + k);
        if (nz[k] != (m == 0 ? identity(p) : truncated(p))) {
          if (e.mismatched == 0) e.first_mismatch = k;
          ++e.mismatched;
        }
      }
      e.compared = nz.size();
    }
  }
  return e;
}

int run(int seconds) {
  if (!test_build()) {
    std::fputs("soak_bench needs the test build (build/test, its stand-ins on the loopback ports built in)\n", stderr);
    return 2;
  }
  std::vector<std::unique_ptr<Received>> received;
  for (int i = 0; i < 2; ++i) received.push_back(std::make_unique<Received>());
  Services services([&](std::size_t c, const std::string& bytes) {
    if (c >= received.size()) return;
    Received& r = *received[c];
    const std::vector<int16_t> s = frame_samples(bytes);
    std::lock_guard lock(r.mutex);
    const auto now = Clock::now();
    if (r.blocks == 0) r.first = now;
    r.last = now;
    ++r.blocks;
    if (bytes.size() != 1024) ++r.odd_blocks;
    r.samples.insert(r.samples.end(), s.begin(), s.end());
  });
  test::SpeechStandin& speech = *services.speech;
  test::PulseRig rig;

  test::Process app({PELLAMOR_BINARY}, {"PULSE_SERVER=" + rig.server()});
  if (!speech.wait_for_connections(2, 30s) || !speech.wait_for_frames(0, 10, 30s) ||
      !speech.wait_for_frames(1, 10, 30s)) {
    std::fprintf(stderr, "the program did not stream on both connections: %s\n", app.wait(1s).err.c_str());
    return 1;
  }
  if (speech.connection_count() != 2) {
    std::fprintf(stderr, "expected 2 connections, saw %zu\n", speech.connection_count());
    return 1;
  }

  auto blocks = [&](int c) {
    std::lock_guard lock(received[c]->mutex);
    return received[c]->blocks;
  };

  Feeder mic(rig, "mic_feed", mic_signal);
  Feeder speakers(rig, "test_speakers", speaker_signal);

  std::printf("soak: %d s of capture; the microphone's connection is 0, the loopback's 1\n", seconds);
  std::printf("%6s %9s %9s %8s %8s %8s %9s %9s %7s\n", "t[s]", "blocks0", "blocks1", "rate0/s", "rate1/s", "cpu %",
              "rss MB", "hwm MB", "threads");
  const auto start = Clock::now();
  ProcSample previous = proc_sample(app.pid());
  const ProcSample first_sample = previous;
  const auto threads_at_start = thread_cpu(app.pid());
  std::size_t prev0 = blocks(0), prev1 = blocks(1);
  auto prev_t = start;
  std::vector<double> cpu_after_first_minute;
  std::vector<long> rss_series;
  for (int t = 10; t <= seconds; t += 10) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    const auto now = Clock::now();
    const ProcSample s = proc_sample(app.pid());
    const std::size_t b0 = blocks(0), b1 = blocks(1);
    const double dt = std::chrono::duration<double>(now - prev_t).count();
    const double cpu = (s.cpu_seconds - previous.cpu_seconds) / dt * 100.0;
    std::printf("%6d %9zu %9zu %8.2f %8.2f %8.2f %9.1f %9.1f %7d\n", t, b0, b1, (b0 - prev0) / dt, (b1 - prev1) / dt,
                cpu, s.rss_kb / 1024.0, s.hwm_kb / 1024.0, s.threads);
    std::fflush(stdout);
    if (t > 60) cpu_after_first_minute.push_back(cpu);
    rss_series.push_back(s.rss_kb);
    previous = s;
    prev0 = b0;
    prev1 = b1;
    prev_t = now;
  }
  const ProcSample final_sample = proc_sample(app.pid());
  const auto threads_at_end = thread_cpu(app.pid());
  const double total_cpu =
      (final_sample.cpu_seconds - first_sample.cpu_seconds) / std::chrono::duration<double>(Clock::now() - start).count() * 100.0;

  mic.stop();
  speakers.stop();
  const auto asked = Clock::now();
  test::run_tool({"wmctrl", "-c", "Pellamor"});
  const test::ProcessResult exit = app.wait(30s);
  const double close_ms = ms(Clock::now() - asked);

  std::printf("\n== soak summary (%d s)\n", seconds);
  for (int c = 0; c < 2; ++c) {
    Received& r = *received[c];
    std::lock_guard lock(r.mutex);
    const double span = std::chrono::duration<double>(r.last - r.first).count();
    const double expected = 1 + span * kBlocksPerSecond;
    std::printf("connection %d (%s): %zu blocks in %.1f s = %.3f blocks/s (expected %.2f); "
                "expected by elapsed time %.0f, missing %.0f (%.3f %%); blocks not 1024 bytes: %zu; samples %zu "
                "(%.1f s of audio)\n",
                c, c == 0 ? "microphone" : "loopback", r.blocks, span, (r.blocks - 1) / span, kBlocksPerSecond,
                expected, expected - static_cast<double>(r.blocks), (expected - r.blocks) / expected * 100.0,
                r.odd_blocks, r.samples.size(), r.samples.size() / static_cast<double>(kRate));
  }
  {
    std::lock_guard lock(received[0]->mutex);
    const Exactness e = check_exact(received[0]->samples);
    if (!e.found) {
      std::printf("microphone exactness: the played signal was NOT found in the received samples\n");
    } else {
      std::printf("microphone exactness: played signal found from played sample %zu on; %zu samples compared, "
                  "%zu differ%s; mapping: %s; zero (silent) samples skipped: %zu; written %llu\n",
                  e.start_index, e.compared, e.mismatched,
                  e.mismatched ? (" (first at " + std::to_string(e.first_mismatch) + ")").c_str() : "",
                  e.mapping.c_str(), e.zeros, static_cast<unsigned long long>(mic.written()));
    }
    std::size_t loud = 0;
    for (int16_t s : received[1]->samples) loud += std::abs(s) > 100;
    std::printf("loopback: %.1f %% of samples carry the tone\n",
                100.0 * loud / std::max<std::size_t>(1, received[1]->samples.size()));
  }
  std::printf("CPU: %.2f %% of one core over the whole run", total_cpu);
  if (!cpu_after_first_minute.empty()) {
    std::printf("; after the first minute per 10 s: p50 %.2f %%, max %.2f %%", percentile(cpu_after_first_minute, 0.5),
                percentile(cpu_after_first_minute, 1.0));
  }
  std::printf("\n");
  if (rss_series.size() >= 7) {
    std::printf("RSS: at 60 s %.1f MB, at the end %.1f MB (growth after the first minute %+.1f MB); peak %.1f MB\n",
                rss_series[5] / 1024.0, rss_series.back() / 1024.0, (rss_series.back() - rss_series[5]) / 1024.0,
                final_sample.hwm_kb / 1024.0);
  } else {
    std::printf("RSS: at the end %.1f MB; peak %.1f MB\n", final_sample.rss_kb / 1024.0, final_sample.hwm_kb / 1024.0);
  }
  std::printf("CPU by thread over the run:\n");
  print_thread_shares(threads_at_start, threads_at_end, std::chrono::duration<double>(prev_t - start).count());
  std::printf("close -> exit: %.0f ms, exit code %d\n", close_ms, exit.exit_code);
  return exit.exit_code == 0 ? 0 : 1;
}

}  // namespace
}  // namespace pellamor::bench

int main(int argc, char** argv) {
  try {
    return pellamor::bench::run(argc > 1 ? std::stoi(argv[1]) : 600);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak_bench: %s\n", e.what());
    return 1;
  }
}
