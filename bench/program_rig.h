// What the whole-program measurements share: the local stand-ins on the
// loopback ports the test build points the program at, the program
// started as a child process, its CPU time and memory read from /proc, and
// percentiles. Use from the measuring program's main thread.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/ai_standin.h"
#include "support/https_standin.h"
#include "support/service_ports.h"
#include "support/speech_standin.h"

namespace pellamor::bench {

using Clock = std::chrono::steady_clock;

inline const std::string kSpeechKey = "dg-bench-key";
inline const std::string kAiKey = "gm-bench-key";

// True when the program was built against stand-ins on the loopback (the
// test build, on the ports of its build tree).
inline bool test_build() { return test::built_in_service_ports().has_value(); }

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile (p in 0..1); 0 for no values.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::min(rank == 0 ? 0 : rank - 1, values.size() - 1)];
}

inline void print_distribution(const char* what, const std::vector<double>& v, const char* unit = "ms") {
  std::printf("%-44s n=%-3zu p50 %8.1f %s  p95 %8.1f %s  min %8.1f  max %8.1f\n", what, v.size(), percentile(v, 0.5),
              unit, percentile(v, 0.95), unit, percentile(v, 0.0), percentile(v, 1.0));
  std::fflush(stdout);
}

// CPU seconds (user + system, all threads) and memory of a running process.
struct ProcSample {
  double cpu_seconds = 0;
  long rss_kb = 0;  // VmRSS
  long hwm_kb = 0;  // VmHWM, the peak resident set
  int threads = 0;
};

inline ProcSample proc_sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name (which may hold spaces) start at ") ".
  const auto close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    // f[0] is field 3 (state): utime is field 14, stime 15.
    if (f.size() > 13) {
      const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(l.substr(6));
    if (l.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::stol(l.substr(6));
    if (l.rfind("Threads:", 0) == 0) s.threads = std::stoi(l.substr(8));
  }
  return s;
}

// CPU seconds of every thread of a process, by thread id (name in brackets).
inline std::map<int, std::pair<std::string, double>> thread_cpu(pid_t pid) {
  std::map<int, std::pair<std::string, double>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    if (f.size() <= 13) continue;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    out[std::stoi(entry.path().filename().string())] = {line.substr(open + 1, close - open - 1),
                                                        (std::stod(f[11]) + std::stod(f[12])) / tick};
  }
  return out;
}

// Prints each thread's share of one core between two thread_cpu() samples.
inline void print_thread_shares(const std::map<int, std::pair<std::string, double>>& before,
                                const std::map<int, std::pair<std::string, double>>& after, double wall_seconds) {
  for (const auto& [tid, now] : after) {
    const auto was = before.find(tid);
    const double used = now.second - (was == before.end() ? 0.0 : was->second.second);
    std::printf("  thread %d (%s): %.2f %% of one core\n", tid, now.first.c_str(), used / wall_seconds * 100.0);
  }
}

// The key document, speech and AI stand-ins on the ports the program was built with.
struct Services {
  std::unique_ptr<test::HttpsStandin> keys;
  std::unique_ptr<test::SpeechStandin> speech;
  std::unique_ptr<test::AiStandin> ai;

  explicit Services(test::SpeechStandin::AudioHook on_audio) {
    const test::ServicePorts ports = test::built_in_service_ports().value_or(test::ServicePorts{});
    keys = std::make_unique<test::HttpsStandin>(
        [](const test::RecordedRequest&) {
          return test::Reply::json(R"({"deepgram_api":")" + kSpeechKey + R"(","gemini_api":")" + kAiKey + R"("})");
        },
        ports.key_document);
    test::SpeechStandin::Config config;
    config.api_key = kSpeechKey;
    config.port = ports.speech;
    config.on_audio = std::move(on_audio);
    speech = std::make_unique<test::SpeechStandin>(config);
    ai = std::make_unique<test::AiStandin>(kAiKey, ports.ai);
  }
};

// Little-endian 16-bit samples of one binary frame.
inline std::vector<int16_t> frame_samples(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

inline double frame_rms(const std::string& bytes) {
  const std::vector<int16_t> s = frame_samples(bytes);
  if (s.empty()) return 0;
  double sum = 0;
  for (int16_t v : s) sum += (v / 32768.0) * (v / 32768.0);
  return std::sqrt(sum / static_cast<double>(s.size()));
}

}  // namespace pellamor::bench
