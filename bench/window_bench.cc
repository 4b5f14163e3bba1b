// The GUI thread's hot paths: one run of the GUI update pump with a backlog,
// a transcript line shown and trimmed on a full (100-line) view, the longest
// event-loop step while the largest transcript lines are shown, and the
// memory a long interview leaves behind in the transcript view.
// Needs a display (scripts/desktop-env).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <string>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "support/ai_standin.h"
#include "support/subprocess.h"
#include "support/window_fixture.h"

namespace pellamor {
namespace {

ModernPellamor& window() {
  static ModernPellamor* w = [] {
    audio::set_backend(test::no_sound_server());
    auto* made = new ModernPellamor(test::unreachable_services());
    made->audio_startup_thread()->join();
    test::drain(*made);
    return made;
  }();
  return *w;
}

void fill_view(ModernPellamor& w, int lines) {
  w.clear_all();
  for (int i = 0; i < lines; ++i) {
    w._update_display(i % 2 ? "[Candidate]: I would start by measuring where the time goes."
                            : "[Interviewer]: How would you speed up a slow service?");
  }
}

// What the built and mapped window holds: the pixels of its photo images
// (4 bytes each in the image, plus Tk's per-display copy), the heap in use and
// the resident set. Registered first so it sees the window as built.
void BM_WindowImageMemory(benchmark::State& state) {
  ModernPellamor& w = window();
  test::run_until(w, [&] { return w.interp().call({"winfo", "viewable", "."}) == "1"; });
  w.update();
  double photos = 0, pixels = 0;
  for (auto _ : state) {
    photos = pixels = 0;
    const std::string names = w.interp().call({"image", "names"});
    const int n = std::stoi(w.interp().call({"llength", names}));
    for (int i = 0; i < n; ++i) {
      const std::string image = w.interp().call({"lindex", names, std::to_string(i)});
      if (w.interp().call({"image", "type", image}) != "photo") continue;
      photos += 1;
      pixels += std::stod(w.interp().call({"image", "width", image})) *
                std::stod(w.interp().call({"image", "height", image}));
    }
  }
  double rss_kb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stod(line.substr(6));
  }
  state.counters["photos"] = photos;
  state.counters["photo_pixels"] = pixels;
  state.counters["heap_in_use_MB"] = static_cast<double>(mallinfo2().uordblks) / 1e6;
  state.counters["rss_MB"] = rss_kb / 1e3;
}
BENCHMARK(BM_WindowImageMemory)->Iterations(1);

// The pointer entering and leaving a button: both redraws and Tk's painting.
void BM_ButtonHover(benchmark::State& state) {
  ModernPellamor& w = window();
  const std::string button = w.generate_btn->click_path();
  for (auto _ : state) {
    w.interp().call({"event", "generate", button, "<Enter>"});
    w.interp().call({"update", "idletasks"});
    w.interp().call({"event", "generate", button, "<Leave>"});
    w.interp().call({"update", "idletasks"});
  }
}
BENCHMARK(BM_ButtonHover)->Unit(benchmark::kMicrosecond);

// The sash between the two cards dragged by 40 pixels and back: both cards
// and their text boxes are laid out and redrawn at their new sizes.
void BM_SashDragRedraw(benchmark::State& state) {
  ModernPellamor& w = window();
  const std::string paned = w.horizontal_paned->path();
  w.update();
  const std::string at = w.interp().call({paned, "sash", "coord", "0"});
  const int x = std::stoi(w.interp().call({"lindex", at, "0"})), y = std::stoi(w.interp().call({"lindex", at, "1"}));
  int step = 0;
  for (auto _ : state) {
    w.interp().call({paned, "sash", "place", "0", std::to_string(x + (++step % 2 ? 40 : 0)), std::to_string(y)});
    w.update();
  }
}
BENCHMARK(BM_SashDragRedraw)->Unit(benchmark::kMicrosecond);

// One pump run taking 10 transcript lines from a backlog, on a 100-line view.
void BM_PumpRunWithBacklog(benchmark::State& state) {
  ModernPellamor& w = window();
  fill_view(w, 100);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10; ++i) w.update_transcription("[Interviewer]: And what did you measure first?");
    state.ResumeTiming();
    w.process_gui_updates();
    state.PauseTiming();
    w.trim_transcription();
    test::stop_timers(w);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_PumpRunWithBacklog)->Unit(benchmark::kMicrosecond);

// One line shown on a full view, then the trim back to 100 lines.
void BM_UpdateDisplayAndTrimAt100(benchmark::State& state) {
  ModernPellamor& w = window();
  fill_view(w, 100);
  for (auto _ : state) {
    w._update_display("[Candidate]: Profiling first, then the slowest query.");
    w.trim_transcription();
  }
}
BENCHMARK(BM_UpdateDisplayAndTrimAt100)->Unit(benchmark::kMicrosecond);

// An empty run of the pump (what it costs every 50 ms while idle).
void BM_PumpRunIdle(benchmark::State& state) {
  ModernPellamor& w = window();
  for (auto _ : state) {
    w.process_gui_updates();
    state.PauseTiming();
    test::stop_timers(w);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PumpRunIdle)->Unit(benchmark::kMicrosecond);

// A 2,000-character answer: from generate_answer through the reply's arrival
// (local AI stand-in) to the whole answer on screen, with the real event loop
// running the pump every 50 ms. Reports the pump runs that showed pieces and
// the time from the first piece queued to the last one shown.
void BM_LongAnswerToScreen(benchmark::State& state) {
  ModernPellamor& w = window();
  static test::AiStandin ai("bench-key");
  const std::string reply = [] {
    std::string r;
    while (r.size() < 2000) r += "I would measure first, then change one thing at a time. ";
    return r.substr(0, 2000);
  }();
  ai.respond_with(test::AiReply::text(reply));
  GeminiSettings settings;
  settings.base_url = ai.base_url();
  w.gemini_client = std::make_shared<GeminiClient>("bench-key", settings);
  w.is_fully_initialized = true;
  double runs_total = 0, ms_total = 0;
  for (auto _ : state) {
    w.clear_all();
    w._update_display("[Interviewer]: How would you speed up a slow service?");
    test::drain(w);
    w.after_ids.assign(3, "");
    w.after_ids[0] = w.after(50, [&w] { w.process_gui_updates(); });
    w.generate_answer();
    // Wait for the first piece in the queue: the reply has arrived.
    test::run_until(w, [&] { return w.response_text->get_all().rfind("✨", 0) != 0 || !w.generating_response; });
    const auto arrived = std::chrono::steady_clock::now();
    int runs = 0;
    std::string last;
    test::run_until(w, [&] {
      const std::string now = w.response_text->get_all();
      if (now != last) {
        ++runs;
        last = now;
      }
      return now == reply;
    });
    ms_total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - arrived).count();
    runs_total += runs;
    test::stop_timers(w);
  }
  state.counters["pump_runs"] = runs_total / static_cast<double>(state.iterations());
  state.counters["arrival_to_screen_ms"] = ms_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LongAnswerToScreen)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- the largest transcript lines (64 KiB, the bound of a speech message)

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string long_line() {
  std::string line = "[Interviewer]: ";
  while (line.size() + 5 < (64u << 10)) line += "so tell me about a time when ";
  return line + "END.";
}

// Runs the event loop until the transcript view shows its end with all lines
// measured; the longest single step (ms). Adds the wall time it took to
// *settled_ms when given. Aborts the benchmark when it does not settle.
double settle(benchmark::State& state, ModernPellamor& w, double* settled_ms = nullptr) {
  const auto start = Clock::now();
  const auto longest = test::longest_step_until(
      [&] { return test::shows_its_end(w, *w.transcription_text) && test::lines_measured(w, *w.transcription_text); },
      std::chrono::seconds(120));
  if (!longest) state.SkipWithError("the view did not settle within 120 s");
  if (settled_ms) *settled_ms += ms_since(start);
  return longest.value_or(0);
}

// The window's close request and Tk's send wait for the event-loop step in
// progress: the figure that matters is the longest step, the work of one pump
// run (one timer event) included.
struct LongestStep {
  double worst = 0;
  void add(double ms) { worst = std::max(worst, ms); }
};

// One 64 KiB line shown after 20 short ones.
void BM_LongLineShown(benchmark::State& state) {
  ModernPellamor& w = window();
  const std::string line = long_line();
  LongestStep display, step;
  double settled_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill_view(w, 20);
    settle(state, w);
    state.ResumeTiming();
    const auto start = Clock::now();
    w._update_display(line);
    display.add(ms_since(start));
    step.add(settle(state, w, &settled_ms));
  }
  state.counters["display_ms_max"] = display.worst;
  state.counters["longest_step_ms"] = step.worst;
  state.counters["settled_ms"] = settled_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LongLineShown)->Unit(benchmark::kMillisecond)->Iterations(5);

// One pump run taking ten 64 KiB lines, the view settling after it, and the
// trim that drops them after 100 short lines.
void BM_PumpRunOfTenLongLinesAndTrim(benchmark::State& state) {
  ModernPellamor& w = window();
  const std::string line = long_line();
  LongestStep pump, after_pump, trim, after_trim;
  double settled_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.clear_all();
    test::drain(w);
    settle(state, w);
    for (int i = 0; i < 10; ++i) w.update_transcription(line);
    state.ResumeTiming();
    auto start = Clock::now();
    w.process_gui_updates();
    pump.add(ms_since(start));
    test::stop_timers(w);
    after_pump.add(settle(state, w, &settled_ms));
    state.PauseTiming();
    for (int i = 0; i < 100; ++i) w._update_display("[Interviewer]: And what did you measure first?");
    settle(state, w);
    state.ResumeTiming();
    start = Clock::now();
    w.trim_transcription();
    trim.add(ms_since(start));
    after_trim.add(settle(state, w));
  }
  state.counters["pump_run_ms_max"] = pump.worst;
  state.counters["step_after_pump_ms_max"] = after_pump.worst;
  state.counters["trim_ms_max"] = trim.worst;
  state.counters["step_after_trim_ms_max"] = after_trim.worst;
  state.counters["settled_after_pump_ms"] = settled_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PumpRunOfTenLongLinesAndTrim)->Unit(benchmark::kMillisecond)->Iterations(3);

// Tk's send from another process, answered while ten 64 KiB lines come in one
// pump run and Tk measures them: the sender's worst round trip. (The close
// request is an X event like the one that carries a send, and waits for the
// same event-loop step.)
constexpr const char* kSender = R"(
wm withdraw .
lassign $argv app
set worst 0.0
set sends 0
puts ready
flush stdout
while {1} {
  set t [clock microseconds]
  set stop [send $app {set ::bench_stop}]
  set d [expr {([clock microseconds] - $t) / 1000.0}]
  if {$d > $worst} { set worst $d }
  incr sends
  if {$stop} break
  after 5
}
puts "worst $worst sends $sends"
)";

void BM_SendAnsweredWhileTenLongLinesShown(benchmark::State& state) {
  ModernPellamor& w = window();
  const std::string line = long_line();
  const std::string script = "/tmp/pellamor-bench-sender-" + std::to_string(getpid()) + ".tcl";
  std::ofstream(script) << kSender;
  double worst = 0, sends = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.clear_all();
    test::drain(w);
    settle(state, w);
    w.interp().eval("set ::bench_stop 0");
    test::Process sender({"/usr/bin/wish", script, w.interp().eval("tk appname")});
    if (!sender.wait_for_output("ready", std::chrono::seconds(10))) state.SkipWithError("the sender did not start");
    for (int i = 0; i < 10; ++i) w.update_transcription(line);
    state.ResumeTiming();
    w.process_gui_updates();
    test::stop_timers(w);
    settle(state, w);
    state.PauseTiming();
    w.interp().eval("set ::bench_stop 1");
    test::longest_step_until([&] { return sender.out_so_far().find("worst") != std::string::npos; },
                             std::chrono::seconds(10));
    const test::ProcessResult result = sender.wait(std::chrono::seconds(10));
    double run_worst = 0, run_sends = 0;
    if (std::sscanf(result.out.substr(result.out.find("worst")).c_str(), "worst %lf sends %lf", &run_worst,
                    &run_sends) != 2) {
      state.SkipWithError(("the sender failed: " + result.out + result.err).c_str());
    }
    worst = std::max(worst, run_worst);
    sends += run_sends;
    state.ResumeTiming();
  }
  std::remove(script.c_str());
  state.counters["send_worst_ms"] = worst;
  state.counters["sends"] = sends / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendAnsweredWhileTenLongLinesShown)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- memory of a long interview

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// 4,500 transcript lines, trimmed to 100 after every 100 lines as the timer
// does: the resident memory they leave behind beyond the 100 lines kept (after
// the memory clean-up pass returns freed heap to the system).
void BM_TranscriptMemoryAfter4500LinesAndTrims(benchmark::State& state) {
  ModernPellamor& w = window();
  double before = 0, after = 0;
  for (auto _ : state) {
    w.clear_all();
    test::drain(w);
    memory_cleanup_pass();
    before = rss_mb();
    for (int i = 0; i < 4500; ++i) {
      w._update_display(i % 2 ? "[Candidate]: I would start by measuring where the time goes."
                              : "[Interviewer]: How would you speed up a slow service?");
      if (i % 100 == 99) w.trim_transcription();
    }
    w.trim_transcription();
    memory_cleanup_pass();
    after = rss_mb();
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = after;
  state.counters["rss_growth_mb"] = after - before;
}
BENCHMARK(BM_TranscriptMemoryAfter4500LinesAndTrims)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace pellamor

BENCHMARK_MAIN();
