// The reference's window: a dark Tk top-level (Tcl C API) with a status line
// and the transcript, a GUI update pump every 50 ms that shows at most 10
// queued lines a run, the transcript trim every 10 s (last 100 lines kept) and
// a clean-up timer every 30 s. Only the thread that made it (the GUI thread)
// may call run() or lines_shown(); post() is safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <tcl.h>

namespace pellamor::reference {

class Window {
 public:
  static constexpr int kPumpMs = 50;
  static constexpr std::size_t kMaxUpdatesPerRun = 10;
  static constexpr int kTrimMs = 10000;
  static constexpr int kCleanupMs = 30000;
  static constexpr int kKeptLines = 100;

  // Creates the interpreter and the window; throws std::runtime_error when Tk
  // cannot start (no display). With `echo`, each line shown is also printed
  // to standard output.
  explicit Window(bool echo);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Queues one transcript line for the next pump run. Never waits.
  void post(std::string line);
  // Runs the event loop until the window is closed or a pump run finds
  // `should_stop` true; then destroys the window.
  void run(std::function<bool()> should_stop);
  std::uint64_t lines_shown() const { return lines_shown_; }

 private:
  static void pump(ClientData self);
  static void trim(ClientData self);
  static void cleanup(ClientData self);
  void eval(const char* script);
  bool alive() const;

  const bool echo_;
  Tcl_Interp* interp_ = nullptr;
  std::function<bool()> should_stop_;
  Tcl_TimerToken timers_[3] = {};  // pump, trim, clean-up (GUI thread)
  bool stopping_ = false;          // GUI thread
  std::uint64_t lines_shown_ = 0;  // GUI thread

  std::mutex mutex_;              // guards lines_ (result threads → GUI thread)
  std::deque<std::string> lines_;
};

}  // namespace pellamor::reference
