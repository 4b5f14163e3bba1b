// The GUI thread's hot paths: one run of the GUI update pump with a backlog,
// and a transcript line shown and trimmed on a full (100-line) view.
// Needs a display (scripts/desktop-env).
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace pellamor

BENCHMARK_MAIN();
