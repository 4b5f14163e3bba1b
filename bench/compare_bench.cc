// Side-by-side cost of several programs doing the same work: each command is
// started in turn (rotating order, several repetitions) on the private display
// and sound server with local stand-ins of the key document, the speech
// service and the AI service on the loopback ports the test build uses. Both
// sources capture silence and the window stays idle. After a warm-up, over a
// window of measurement it reads:
//  - CPU % of one core: utime + stime of /proc/PID/stat over the window;
//  - switches/s: voluntary + involuntary context switches summed over
//    /proc/PID/task/*/status, over the window;
//  - peak RSS: VmHWM at the end of the window;
//  - blocks/s that reached the speech stand-in on each of its two connections.
// Then prints each command's min/median/max and its ratio to the reference
// (and to a baseline) measured in the same run.
// Run it through bench/compare, which builds and provides the display.
//   compare_bench [--reps N] [--seconds S] [--warmup S] [--ref LABEL] [--base LABEL] LABEL=COMMAND...
// In a COMMAND, {speech}, {key} and {ca} stand for the speech stand-in's
// address, its key and the test CA file.
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "program_rig.h"
#include "support/pulse_rig.h"
#include "support/subprocess.h"
#include "support/test_ca.h"

namespace pellamor::bench {
namespace {

using namespace std::chrono_literals;

struct Command {
  std::string label;
  std::vector<std::string> argv;
};

struct Options {
  int reps = 3, seconds = 60, warmup = 5;
  std::string ref, base;
  std::vector<Command> commands;
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

Options parse(int argc, char** argv, const std::string& speech_url) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--reps") o.reps = std::stoi(value());
    else if (a == "--seconds") o.seconds = std::stoi(value());
    else if (a == "--warmup") o.warmup = std::stoi(value());
    else if (a == "--ref") o.ref = value();
    else if (a == "--base") o.base = value();
    else if (const auto eq = a.find('='); eq != std::string::npos && eq > 0 && a[0] != '-') {
      Command c{a.substr(0, eq), {}};
      std::istringstream words(a.substr(eq + 1));
      for (std::string w; words >> w;) {
        w = replace_all(w, "{speech}", speech_url);
        w = replace_all(w, "{key}", kSpeechKey);
        c.argv.push_back(replace_all(w, "{ca}", test::test_ca_file()));
      }
      if (c.argv.empty()) throw std::runtime_error("empty command for " + c.label);
      o.commands.push_back(std::move(c));
    } else {
      throw std::runtime_error("unknown argument " + a);
    }
  }
  if (o.commands.empty()) throw std::runtime_error("no LABEL=COMMAND given");
  if (o.ref.empty()) o.ref = o.commands.front().label;
  return o;
}

// Context switches of every thread of a process so far.
long long switches(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(l.substr(24));
      if (l.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total += std::stoll(l.substr(27));
    }
  }
  return total;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
  return buf;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Binary messages that reached the speech stand-in, by connection (stand-in thread → main thread).
class FrameCounter {
 public:
  void add(std::size_t connection) {
    std::lock_guard lock(mutex_);
    if (counts_.size() <= connection) counts_.resize(connection + 1);
    ++counts_[connection];
  }
  std::uint64_t get(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    return connection < counts_.size() ? counts_[connection] : 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> counts_;
};

struct Figures {
  double cpu_pct = 0, switches_per_s = 0, hwm_mb = 0, mic_blocks_per_s = 0, loop_blocks_per_s = 0;
  int threads = 0;
};

// Waits `seconds`, reading the child's output meanwhile so that it never
// blocks on a full pipe; false when the child ended.
bool stay(test::Process& p, double seconds) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    p.out_so_far();
    if (kill(p.pid(), 0) != 0) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 500ms));
  }
  return true;
}

void print_output(const std::string& what, const std::string& text) {
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) std::printf("      %s: %s\n", what.c_str(), l.c_str());
}

std::optional<Figures> measure(const Command& c, const Options& o, test::SpeechStandin& speech,
                               const FrameCounter& frames, const std::vector<std::string>& env) {
  const std::size_t first = speech.connection_count();  // the microphone's connection opens first
  test::Process p(c.argv, env);
  if (!speech.wait_for_connections(first + 2, 30s) || !speech.wait_for_frames(first, 10, 30s) ||
      !speech.wait_for_frames(first + 1, 10, 30s)) {
    std::printf("    %s did not stream on two connections\n", c.label.c_str());
    p.signal(SIGINT);
    const test::ProcessResult r = p.wait(20s);
    print_output("out", r.out);
    print_output("err", r.err);
    return std::nullopt;
  }
  std::optional<Figures> f;
  if (stay(p, o.warmup)) {
    const ProcSample before = proc_sample(p.pid());
    const long long switches_before = switches(p.pid());
    const std::uint64_t mic_before = frames.get(first), loop_before = frames.get(first + 1);
    const auto start = Clock::now();
    const bool alive = stay(p, o.seconds);
    const ProcSample after = proc_sample(p.pid());
    const long long switches_after = switches(p.pid());
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (alive) {
      f = Figures{(after.cpu_seconds - before.cpu_seconds) / wall * 100.0,
                  static_cast<double>(switches_after - switches_before) / wall,
                  after.hwm_kb / 1024.0,
                  static_cast<double>(frames.get(first) - mic_before) / wall,
                  static_cast<double>(frames.get(first + 1) - loop_before) / wall,
                  after.threads};
    }
  }
  p.signal(SIGINT);
  const test::ProcessResult r = p.wait(20s);
  if (!f) std::printf("    %s ended during the measurement\n", c.label.c_str());
  if (r.exit_code != 0) std::printf("    %s: exit code %d, signal %d\n", c.label.c_str(), r.exit_code, r.signal);
  print_output("out", r.out);
  print_output("err", r.err);
  return f;
}

int run(int argc, char** argv) {
  if (!test_build()) {
    std::fputs("compare_bench needs the test build (build/test, its stand-ins on the loopback ports built in)\n", stderr);
    return 2;
  }
  FrameCounter frames;
  Services services([&](std::size_t c, const std::string&) { frames.add(c); });
  const Options o = parse(argc, argv, services.speech->base_url());
  test::PulseRig rig;
  const std::vector<std::string> env{"PULSE_SERVER=" + rig.server()};

  std::printf("== compare_bench: %d x %d s each after %d s warm-up, silence on both sources, idle window\n", o.reps,
              o.seconds, o.warmup);
  std::printf("started %s, load average %s, %u cores\n", utc_now().c_str(), load_average().c_str(),
              std::thread::hardware_concurrency());
  for (const Command& c : o.commands) {
    std::printf("  %s:", c.label.c_str());
    for (const auto& w : c.argv) std::printf(" %s", w.c_str());
    std::printf("\n");
  }
  std::fflush(stdout);

  std::map<std::string, std::vector<Figures>> results;
  const std::size_t n = o.commands.size();
  for (int rep = 0; rep < o.reps; ++rep) {
    for (std::size_t i = 0; i < n; ++i) {
      const Command& c = o.commands[(i + static_cast<std::size_t>(rep)) % n];
      const std::string load = load_average();
      std::printf("rep %d %-12s (load %s)\n", rep + 1, c.label.c_str(), load.c_str());
      std::fflush(stdout);
      const std::optional<Figures> f = measure(c, o, *services.speech, frames, env);
      if (f) {
        results[c.label].push_back(*f);
        std::printf("    CPU %.2f %%  switches %.0f/s  peak RSS %.1f MB  threads %d  blocks/s %.2f + %.2f\n", f->cpu_pct,
                    f->switches_per_s, f->hwm_mb, f->threads, f->mic_blocks_per_s, f->loop_blocks_per_s);
      }
      std::fflush(stdout);
    }
  }

  const auto pick = [](const std::vector<Figures>& v, double Figures::*field) {
    std::vector<double> out;
    for (const Figures& f : v) out.push_back(f.*field);
    return out;
  };
  std::printf("\nfinished %s, load average %s\n", utc_now().c_str(), load_average().c_str());
  std::printf("%-12s %-22s %-20s %-14s %-14s\n", "command", "CPU % min/med/max", "switches/s min/med/max",
              "peak RSS MB", "blocks/s med");
  for (const Command& c : o.commands) {
    const auto& v = results[c.label];
    if (v.empty()) {
      std::printf("%-12s no complete run\n", c.label.c_str());
      continue;
    }
    const auto cpu = pick(v, &Figures::cpu_pct), sw = pick(v, &Figures::switches_per_s), hwm = pick(v, &Figures::hwm_mb);
    std::printf("%-12s %5.2f / %5.2f / %5.2f    %5.0f / %5.0f / %5.0f    %5.1f (max)    %.2f + %.2f\n", c.label.c_str(),
                percentile(cpu, 0), median(cpu), percentile(cpu, 1), percentile(sw, 0), median(sw), percentile(sw, 1),
                percentile(hwm, 1), median(pick(v, &Figures::mic_blocks_per_s)),
                median(pick(v, &Figures::loop_blocks_per_s)));
  }
  for (const std::string& against : {o.ref, o.base}) {
    if (against.empty() || results[against].empty()) continue;
    const auto& r = results[against];
    const double cpu = median(pick(r, &Figures::cpu_pct)), sw = median(pick(r, &Figures::switches_per_s)),
                 hwm = percentile(pick(r, &Figures::hwm_mb), 1);
    std::printf("\nratio to %s (median CPU, median switches/s, max peak RSS):\n", against.c_str());
    for (const Command& c : o.commands) {
      const auto& v = results[c.label];
      if (v.empty() || c.label == against) continue;
      std::printf("  %-12s CPU %.2f x   switches %.2f x   peak RSS %.2f x\n", c.label.c_str(),
                  median(pick(v, &Figures::cpu_pct)) / cpu, median(pick(v, &Figures::switches_per_s)) / sw,
                  percentile(pick(v, &Figures::hwm_mb), 1) / hwm);
    }
  }
  return 0;
}

}  // namespace
}  // namespace pellamor::bench

int main(int argc, char** argv) {
  try {
    return pellamor::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compare_bench: %s\n", e.what());
    return 1;
  }
}
