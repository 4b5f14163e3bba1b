// Figures of the built program as a user runs it, with local stand-ins of the
// key document, the speech service and the AI service on the loopback ports
// the test build points it at, and a private PulseAudio server:
//  - start to window mapped (process spawned -> MapNotify of the window titled
//    "Pellamor", seen through the X server), goal <= 300 ms;
//  - window close request (wmctrl -c) -> process exit with both speech
//    connections open (floor 2 x 0.5 s of pauses), goal <= 1.3 s;
//  - sound written into the output device -> first loud block of it at the
//    speech stand-in, goal p95 <= 48 ms;
//  - a "Results" message sent by the stand-in -> the line in the transcript
//    view, goal p95 <= 60 ms (the GUI pump runs every 50 ms);
//  - CPU share and peak RSS over a stretch of capture with an idle window,
//    goals <= 1 % of one core and <= 40 MB.
// A plain measurement program (not a Google Benchmark): run it through
// bench/program-bench, which provides the display. Options:
//   --runs N (start/close runs, default 15) --tones N (default 20)
//   --results N (default 40) --idle-seconds N (default 60)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "platform/audio.h"
#include "program_rig.h"
#include "support/app_driver.h"
#include "support/pulse_rig.h"
#include "support/subprocess.h"

namespace pellamor::bench {
namespace {

using namespace std::chrono_literals;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // windows may vanish while we look

// Watches the X server for the program's top-level window being mapped.
class MapWatcher {
 public:
  MapWatcher() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("no X display (run through bench/program-bench)");
    XSetErrorHandler(ignore_x_errors);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~MapWatcher() { XCloseDisplay(display_); }

  // Waits until a window named `title` is mapped; the time it was seen, or nothing.
  std::optional<Clock::time_point> wait_mapped(const std::string& title, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == CreateNotify) {
          const Window w = e.xcreatewindow.window;
          XSelectInput(display_, w, StructureNotifyMask | PropertyChangeMask);
          XWindowAttributes a;
          if (XGetWindowAttributes(display_, w, &a) && a.map_state != IsUnmapped && named(w, title)) return Clock::now();
        } else if (e.type == MapNotify) {
          if (named(e.xmap.window, title)) return Clock::now();
        } else if (e.type == PropertyNotify) {
          XWindowAttributes a;
          if (XGetWindowAttributes(display_, e.xproperty.window, &a) && a.map_state != IsUnmapped &&
              named(e.xproperty.window, title)) {
            return Clock::now();
          }
        }
      }
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, 5);
    }
    return std::nullopt;
  }

 private:
  bool named(Window w, const std::string& title) {
    char* name = nullptr;
    const bool match = XFetchName(display_, w, &name) && name != nullptr && title == name;
    if (name != nullptr) XFree(name);
    return match;
  }
  Display* display_;
};

struct Options {
  int runs = 15, tones = 20, results = 40, idle_seconds = 60;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::stoi(argv[i + 1]);
    if (k == "--runs") o.runs = v;
    else if (k == "--tones") o.tones = v;
    else if (k == "--results") o.results = v;
    else if (k == "--idle-seconds") o.idle_seconds = v;
    else throw std::runtime_error("unknown option " + k);
  }
  return o;
}

// The tone detector, fed on the stand-in's thread.
struct Detector {
  std::atomic<std::int64_t> armed_ns{-1};  // steady-clock time of the write, -1 = not armed
  std::atomic<double> latency_ms{-1};
  std::atomic<int> connection{-1};
  std::atomic<std::size_t> watch_from{0};  // connections before this one belong to earlier runs

  void on_audio(std::size_t c, const std::string& bytes) {
    if (c < watch_from.load()) return;
    const std::int64_t armed = armed_ns.load();
    if (armed < 0 || frame_rms(bytes) < 0.02) return;
    const auto now = Clock::now().time_since_epoch().count();
    std::int64_t expected = armed;
    if (armed_ns.compare_exchange_strong(expected, -1)) {
      latency_ms = static_cast<double>(now - armed) / 1e6;
      connection = static_cast<int>(c);
    }
  }
};

// Waits until both connections of the current run are open and sending.
bool wait_streaming(test::SpeechStandin& speech, std::size_t base) {
  return speech.wait_for_connections(base + 2, 30s) && speech.wait_for_frames(base, 10, 30s) &&
         speech.wait_for_frames(base + 1, 10, 30s);
}

// Sends the close request and waits for the exit; the time it took, or -1.
double close_and_wait(test::Process& app) {
  const auto asked = Clock::now();
  test::run_tool({"wmctrl", "-c", "Pellamor"});
  const test::ProcessResult r = app.wait(30s);
  const double took = ms(Clock::now() - asked);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "program exit code %d signal %d: %s\n", r.exit_code, r.signal, r.err.c_str());
    return -1;
  }
  return took;
}

int run(const Options& o) {
  if (!test_build()) {
    std::fputs("program_bench needs the test build (build/test, its stand-ins on the loopback ports built in)\n", stderr);
    return 2;
  }
  Detector detector;
  Services services([&](std::size_t c, const std::string& bytes) { detector.on_audio(c, bytes); });
  test::SpeechStandin& speech = *services.speech;
  test::PulseRig rig;
  const std::vector<std::string> env{"PULSE_SERVER=" + rig.server()};
  std::mt19937 random(12345);

  // Start to window mapped, and close with both connections open.
  std::vector<double> startup, closes;
  std::size_t base = 0;
  for (int i = 0; i < o.runs; ++i) {
    MapWatcher watcher;
    const auto spawned = Clock::now();
    test::Process app({PELLAMOR_BINARY}, env);
    const auto mapped = watcher.wait_mapped("Pellamor", 30s);
    if (!mapped) throw std::runtime_error("the window was not mapped within 30 s");
    startup.push_back(ms(*mapped - spawned));
    if (!wait_streaming(speech, base)) throw std::runtime_error("the program did not stream on both connections");
    std::this_thread::sleep_for(300ms);
    const double c = close_and_wait(app);
    if (c >= 0) closes.push_back(c);
    base += 2;
    std::printf("run %2d: start to mapped %.1f ms, close %.1f ms\n", i + 1, startup.back(), c);
    std::fflush(stdout);
  }

  // One long run for the other figures.
  test::Process app({PELLAMOR_BINARY}, env);
  test::AppDriver driver;
  if (!driver.wait_for_app("pellamor", 30s)) throw std::runtime_error("the program's window did not come up");
  if (!wait_streaming(speech, base)) throw std::runtime_error("the program did not stream on both connections");
  const std::size_t loop_connection = base + 1;  // the microphone's connection opens first
  driver.wait_for([&] { return driver.status() == "Recording"; }, 10s);
  std::this_thread::sleep_for(1s);

  // Sound into the output device -> first loud block at the stand-in. A
  // reference recorder in this process (the program's own capture layer, on
  // the same loopback) notes when its block with the tone was read, so the
  // program's own part (capture thread -> queue -> sender -> TLS -> stand-in)
  // shows apart from the sound server's.
  std::vector<double> wire, reference, after_reference;
  {
    std::atomic<std::int64_t> reference_armed{-1};
    std::atomic<double> reference_ms{-1};
    std::atomic<bool> reference_running{true};
    std::thread reference_thread([&] {
      auto pulse = audio::make_pulse_backend();
      auto rec = pulse->open_recorder(pulse->loopback_by_name("Test Speakers"), 16000, 1);
      while (reference_running) {
        const std::vector<float> block = rec->read(512);
        double sum = 0;
        for (float v : block) sum += static_cast<double>(v) * v;
        const std::int64_t armed = reference_armed.load();
        if (armed < 0 || block.empty() || std::sqrt(sum / static_cast<double>(block.size())) < 0.02) continue;
        std::int64_t expected = armed;
        if (reference_armed.compare_exchange_strong(expected, -1)) {
          reference_ms = static_cast<double>(Clock::now().time_since_epoch().count() - armed) / 1e6;
        }
      }
    });
    std::this_thread::sleep_for(500ms);
    test::SamplePlayer player(rig, "test_speakers", 16000, 1);
    std::vector<float> tone(16000 / 10);  // 100 ms at 440 Hz
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16000));
    detector.watch_from = base;
    std::uniform_int_distribution<int> jitter(0, 31);
    int wrong_connection = 0;
    // The first tone starts the player's stream (pacat's own start-up): not counted.
    for (int n = -1; n < o.tones; ++n) {
      detector.latency_ms = -1;
      reference_ms = -1;
      player.write(tone);
      const auto written = Clock::now().time_since_epoch().count();
      detector.armed_ns = written;
      reference_armed = written;
      const auto deadline = Clock::now() + 2s;
      while ((detector.latency_ms.load() < 0 || reference_ms.load() < 0) && Clock::now() < deadline) {
        std::this_thread::sleep_for(200us);
      }
      detector.armed_ns = -1;
      reference_armed = -1;
      if (n >= 0 && reference_ms.load() >= 0) {
        reference.push_back(reference_ms.load());
        if (detector.latency_ms.load() >= 0) after_reference.push_back(detector.latency_ms.load() - reference_ms.load());
      }
      if (detector.latency_ms.load() >= 0 && n >= 0) {
        wire.push_back(detector.latency_ms.load());
        if (static_cast<std::size_t>(detector.connection.load()) != loop_connection) ++wrong_connection;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500 + jitter(random)));
    }
    reference_running = false;
    reference_thread.join();
    if (wrong_connection > 0) std::printf("warning: %d tones first seen on the microphone's connection\n", wrong_connection);
  }

  // "Results" from the stand-in -> the line in the transcript view.
  std::vector<double> screen;
  {
    const std::string view = driver.send("lindex [::e2e::texts] 0");
    std::uniform_int_distribution<int> jitter(0, 49);
    for (int n = 0; n < o.results; ++n) {
      const std::string text = "bench line " + std::to_string(n) + " about caching";
      const auto sent = Clock::now();
      speech.send_results(loop_connection, text);
      bool shown = false;
      while (Clock::now() - sent < 5s) {
        if (!driver.send(view + " search -exact {" + text + "} 1.0").empty()) {
          shown = true;
          break;
        }
      }
      if (shown) screen.push_back(ms(Clock::now() - sent));
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + jitter(random)));
    }
  }

  // CPU share and memory while capturing both sources with an idle window.
  std::this_thread::sleep_for(2s);
  const ProcSample before = proc_sample(app.pid());
  const auto threads_before = thread_cpu(app.pid());
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  const ProcSample after = proc_sample(app.pid());
  const auto threads_after = thread_cpu(app.pid());
  const double wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
  const double cpu_pct = (after.cpu_seconds - before.cpu_seconds) / wall * 100.0;

  const double last_close = close_and_wait(app);
  if (last_close >= 0) closes.push_back(last_close);

  std::printf("\n== program_bench (%d start runs, %d tones, %d results, %d s idle)\n", o.runs, o.tones, o.results,
              o.idle_seconds);
  print_distribution("start to window mapped (goal <= 300 ms)", startup);
  print_distribution("close -> exit, both open (goal <= 1300 ms)", closes);
  print_distribution("sound written -> block at stand-in (p95<=48)", wire);
  print_distribution("sound written -> reference loopback block", reference);
  print_distribution("reference block -> program's block at stand-in", after_reference);
  std::printf("  each (written -> stand-in):");
  for (double v : wire) std::printf(" %.1f", v);
  std::printf("\n");
  print_distribution("Results sent -> line shown (p95 <= 60 ms)", screen);
  std::printf("%-44s %.2f %% of one core over %.0f s (%d threads)\n", "CPU while capturing, idle window (<= 1 %)",
              cpu_pct, wall, after.threads);
  print_thread_shares(threads_before, threads_after, wall);
  std::printf("%-44s %.1f MB peak (VmHWM), %.1f MB now (VmRSS)\n", "memory (goal peak <= 40 MB)",
              after.hwm_kb / 1024.0, after.rss_kb / 1024.0);
  return 0;
}

}  // namespace
}  // namespace pellamor::bench

int main(int argc, char** argv) {
  try {
    return pellamor::bench::run(pellamor::bench::parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "program_bench: %s\n", e.what());
    return 1;
  }
}
