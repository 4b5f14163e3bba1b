// Streams audio blocks through a DeepgramManager to the speech stand-in over
// loopback TLS and reports, per block, the time from the capture thread's put
// to the block's arrival at the service (p50/p95/p99) and the client's CPU
// time: the whole process minus the stand-in's server thread (client_cpu), and
// that minus the feeding thread as well (manager_cpu). Both include the
// kernel's loopback TCP work, which the sending thread pays for.
//
// Arguments: pacing between blocks in ms (0 = next block as soon as the last
// arrived; 32 = real time), and whether the stand-in accepts compression (the
// client no longer offers it, so both settings now measure the same path;
// kept so that figures stay comparable with earlier runs). `put_audio` 1 puts
// each block the way the capture thread does (written by the putting thread
// itself when the connection is idle), 0 always through the queue to the
// sender thread, the hand-over before that.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <unistd.h>

#include "services/deepgram_manager.h"
#include "support/speech_standin.h"

namespace pellamor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Arrival times by block number, written by the stand-in's thread.
class Arrivals {
 public:
  void note(std::uint32_t number) {
    const auto now = Clock::now();
    const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    {
      std::lock_guard lock(mutex_);
      if (number >= at_.size()) at_.resize(number + 1);
      at_[number] = now;
      arrived_ = std::max(arrived_, number + 1);
      server_cpu_ = cpu;
    }
    changed_.notify_all();
  }
  Clock::time_point wait_for(std::uint32_t number) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ > number; });
    return at_[number];
  }
  double server_cpu() {
    std::lock_guard lock(mutex_);
    return server_cpu_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> at_;
  std::uint32_t arrived_ = 0;
  double server_cpu_ = 0;
};

std::string numbered_block(std::uint32_t number) {
  std::mt19937 random(number);
  std::string block(1024, '\0');
  for (auto& byte : block) byte = static_cast<char>(random());
  std::memcpy(block.data(), &number, sizeof number);
  return block;
}

// The feeding thread's put of one block, as chosen by the `put_audio` argument.
void put_block(DeepgramManager& manager, std::string block, bool capture_put) {
  if (capture_put) {
    manager.put_audio(std::move(block));
  } else {
    manager.audio_queue.put_nowait(std::move(block));
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

void BM_EnqueueToArrival(benchmark::State& state) {
  const auto pacing = std::chrono::milliseconds(state.range(0));
  Arrivals arrivals;
  test::SpeechStandin::Config config;
  config.accept_deflate = state.range(1) != 0;
  const bool capture_put = state.range(2) != 0;
  config.on_audio = [&](std::size_t, const std::string& bytes) {
    std::uint32_t number = 0;
    std::memcpy(&number, bytes.data(), sizeof number);
    arrivals.note(number);
  };
  test::SpeechStandin standin(config);
  DeepgramSettings settings;
  settings.base_url = standin.base_url();
  auto manager = std::make_shared<DeepgramManager>("test-key", [](const std::string&) {}, "Candidate", settings);
  manager->start();
  if (!manager->opened()) {
    state.SkipWithError("the stand-in refused the connection");
    return;
  }

  // Warm-up block: the CPU figures start once the stream runs.
  std::uint32_t number = 0;
  manager->audio_queue.put_nowait(numbered_block(number));
  arrivals.wait_for(number++);
  std::vector<std::string> blocks;
  for (std::uint32_t i = 0; i < state.max_iterations; ++i) blocks.push_back(numbered_block(number + i));
  const double process_cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double server_cpu_start = arrivals.server_cpu();
  const double feeder_cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);

  std::vector<double> latencies;
  latencies.reserve(state.max_iterations);
  std::size_t index = 0;
  for (auto _ : state) {
    const auto put_at = Clock::now();
    put_block(*manager, blocks[index++], capture_put);
    const auto arrived = arrivals.wait_for(number++);
    latencies.push_back(std::chrono::duration<double, std::micro>(arrived - put_at).count());
    if (pacing.count() > 0) std::this_thread::sleep_until(put_at + pacing);
  }

  const double feeder_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - feeder_cpu_start;
  const double client_cpu =
      (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_start) - (arrivals.server_cpu() - server_cpu_start);
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p95_us"] = percentile(latencies, 0.95);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  const auto blocks_sent = static_cast<double>(latencies.size());
  state.counters["client_cpu_us_per_block"] = client_cpu * 1e6 / blocks_sent;
  // The same without this thread, which stands in for the capture thread but
  // also sleeps and waits for every arrival (work the real capture thread does not do).
  state.counters["manager_cpu_us_per_block"] = (client_cpu - feeder_cpu) * 1e6 / blocks_sent;
  state.counters["direct_share"] = static_cast<double>(manager->direct_writes()) / blocks_sent;
  manager->stop();
}

// CPU time (ns) and context switches of one thread of this process, from /proc.
struct ThreadUse {
  double cpu_ns = 0;
  double switches = 0;
};

std::map<pid_t, ThreadUse> thread_use() {
  std::map<pid_t, ThreadUse> use;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(entry.path().filename().string());
    ThreadUse u;
    std::ifstream schedstat(entry.path() / "schedstat");
    if (!(schedstat >> u.cpu_ns)) continue;  // the thread has just ended
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        u.switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
    use[tid] = u;
  }
  return use;
}

// One connection streaming in real time (a block every 32 ms, 31.25 blocks/s)
// for 32 s: the CPU share and context switches per second of each thread of
// the connection (every thread of the process but the feeding thread and the
// stand-in's server thread), largest first, and their sum.
void BM_RealTimeThreads(benchmark::State& state) {
  constexpr auto kPacing = 32ms;
  const bool capture_put = state.range(0) != 0;
  std::atomic<pid_t> server_tid{0};
  Arrivals arrivals;
  test::SpeechStandin::Config config;
  config.on_audio = [&](std::size_t, const std::string& bytes) {
    server_tid.store(static_cast<pid_t>(::gettid()));
    std::uint32_t number = 0;
    std::memcpy(&number, bytes.data(), sizeof number);
    arrivals.note(number);
  };
  test::SpeechStandin standin(config);
  DeepgramSettings settings;
  settings.base_url = standin.base_url();
  auto manager = std::make_shared<DeepgramManager>("test-key", [](const std::string&) {}, "Candidate", settings);
  manager->start();
  if (!manager->opened()) {
    state.SkipWithError("the stand-in refused the connection");
    return;
  }
  std::uint32_t number = 0;
  manager->audio_queue.put_nowait(numbered_block(number));
  arrivals.wait_for(number++);
  const pid_t feeder = static_cast<pid_t>(::gettid());

  const auto before = thread_use();
  const auto begin = Clock::now();
  auto next = begin;
  const std::size_t direct_before = manager->direct_writes();
  for (auto _ : state) {
    put_block(*manager, numbered_block(number++), capture_put);
    next += kPacing;
    std::this_thread::sleep_until(next);
  }
  arrivals.wait_for(number - 1);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const auto after = thread_use();

  std::vector<std::pair<double, double>> threads;  // CPU %, switches/s
  double cpu_sum = 0, switches_sum = 0;
  for (const auto& [tid, end] : after) {
    if (tid == feeder || tid == server_tid.load()) continue;
    const auto start = before.find(tid);
    const ThreadUse base = start == before.end() ? ThreadUse{} : start->second;
    const double cpu = (end.cpu_ns - base.cpu_ns) * 1e-9 / seconds * 100.0;
    const double switches = (end.switches - base.switches) / seconds;
    if (cpu <= 0 && switches <= 0) continue;
    threads.emplace_back(cpu, switches);
    cpu_sum += cpu;
    switches_sum += switches;
  }
  std::sort(threads.rbegin(), threads.rend());
  for (std::size_t i = 0; i < threads.size(); ++i) {
    state.counters["t" + std::to_string(i) + "_cpu_pct"] = threads[i].first;
    state.counters["t" + std::to_string(i) + "_switches_s"] = threads[i].second;
  }
  state.counters["threads"] = static_cast<double>(threads.size());
  state.counters["cpu_pct"] = cpu_sum;
  state.counters["switches_s"] = switches_sum;
  state.counters["direct_share"] =
      static_cast<double>(manager->direct_writes() - direct_before) / static_cast<double>(state.iterations());
  // Feeder included: with direct writes the feeding thread does the writing.
  const auto feeder_use = after.find(feeder);
  const auto feeder_start = before.find(feeder);
  if (feeder_use != after.end() && feeder_start != before.end()) {
    state.counters["feeder_cpu_pct"] = (feeder_use->second.cpu_ns - feeder_start->second.cpu_ns) * 1e-9 / seconds * 100.0;
    state.counters["feeder_switches_s"] = (feeder_use->second.switches - feeder_start->second.switches) / seconds;
  }
  manager->stop();
}

BENCHMARK(BM_RealTimeThreads)->ArgName("put_audio")->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// While the connection streams in real time, the stand-in sends a "Results"
// message every 100 ms: the time from the stand-in being asked to send it to
// the transcript line reaching the manager's callback (p50/p95/max). The
// stand-in's own write is included.
void BM_ResultWhileStreaming(benchmark::State& state) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
    Clock::time_point last;
  };
  auto seen = std::make_shared<Seen>();
  test::SpeechStandin standin;
  DeepgramSettings settings;
  settings.base_url = standin.base_url();
  auto manager = std::make_shared<DeepgramManager>(
      "test-key",
      [seen](const std::string&) {
        const auto now = Clock::now();
        {
          std::lock_guard lock(seen->mutex);
          ++seen->count;
          seen->last = now;
        }
        seen->changed.notify_all();
      },
      "Interviewer", settings);
  manager->start();
  if (!manager->opened()) {
    state.SkipWithError("the stand-in refused the connection");
    return;
  }
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    std::uint32_t number = 0;
    for (auto next = Clock::now(); feeding.load(); next += 32ms) {
      try {
        manager->audio_queue.put_nowait(numbered_block(number++));
      } catch (const QueueFull&) {
      }
      std::this_thread::sleep_until(next + 32ms);
    }
  });

  std::vector<double> latencies;
  std::size_t expected = 0;
  auto next = Clock::now();
  for (auto _ : state) {
    next += 100ms;
    std::this_thread::sleep_until(next);
    const auto asked = Clock::now();
    standin.send_results(0, "line " + std::to_string(expected));
    std::unique_lock lock(seen->mutex);
    if (!seen->changed.wait_for(lock, 5s, [&] { return seen->count > expected; })) {
      state.SkipWithError("a result never reached the callback");
      break;
    }
    ++expected;
    latencies.push_back(std::chrono::duration<double, std::micro>(seen->last - asked).count());
  }
  feeding.store(false);
  feeder.join();
  if (!latencies.empty()) {
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p95_us"] = percentile(latencies, 0.95);
    state.counters["max_us"] = percentile(latencies, 1.0);
  }
  manager->stop();
}

BENCHMARK(BM_ResultWhileStreaming)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_EnqueueToArrival)
    ->ArgNames({"pacing_ms", "deflate", "put_audio"})
    ->Args({0, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_EnqueueToArrival)
    ->ArgNames({"pacing_ms", "deflate", "put_audio"})
    ->Args({32, 1, 0})
    ->Args({32, 0, 0})
    ->Args({32, 0, 1})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace pellamor

BENCHMARK_MAIN();
