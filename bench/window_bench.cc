// The GUI thread's hot paths: one run of the GUI update pump with a backlog,
// and a transcript line shown and trimmed on a full (100-line) view.
// Needs a display (scripts/desktop-env).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <string>

#include "support/ai_standin.h"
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

}  // namespace
}  // namespace pellamor

BENCHMARK_MAIN();
