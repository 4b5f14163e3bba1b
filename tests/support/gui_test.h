// Helpers for tests that drive real Tk widgets in the test process: a
// watchdog that ends a GUI test stuck in the event loop, waiting on a
// condition while events are processed, the pointer kept off the window, and
// a screenshot of the display.
// GUI thread only (except the watchdog's own thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <tcl.h>

#include "support/wait.h"

namespace pellamor::test {

// Ends the process when the scope is not left within the limit: a GUI test
// must never hang the run.
class GuiWatchdog {
 public:
  explicit GuiWatchdog(std::chrono::seconds limit = std::chrono::seconds(60))
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "GUI test exceeded its time limit\n");
            std::_Exit(3);
          }
        }) {}
  ~GuiWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  GuiWatchdog(const GuiWatchdog&) = delete;
  GuiWatchdog& operator=(const GuiWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Processes window events until pred() holds or the limit passes; returns pred().
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return poll_until(pred, limit, [] {
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
}

// Moves the pointer just outside the toplevel ".", below and to the right of
// it where the screen has room, else above and to the left, and lets Tk see
// what that did. The end-to-end runs leave the shared display's pointer where
// they last clicked; a window mapped under it gets a real <Enter>.
inline void park_pointer_outside(Tcl_Interp* interp) {
  Tcl_Eval(interp, R"(
    set x [expr {[winfo width .] + 10}]
    set y [expr {[winfo height .] + 10}]
    if {[winfo rootx .] + $x >= [winfo screenwidth .] || [winfo rooty .] + $y >= [winfo screenheight .]} {
      set x -10
      set y -10
    }
    event generate . <Motion> -warp 1 -x $x -y $y
    update
  )");
}

// Saves the whole display as a PNG into the screenshot directory; returns the
// path, or an empty text when the picture could not be taken.
inline std::string save_screenshot(const std::string& name) {
#ifdef PELLAMOR_SCREENSHOT_DIR
  const std::string dir = PELLAMOR_SCREENSHOT_DIR;
  const std::string path = dir + "/" + name;
  const std::string cmd = "mkdir -p '" + dir + "' && timeout 20 import -window root '" + path + "' 2>/dev/null";
  if (std::system(cmd.c_str()) == 0) return path;
#endif
  (void)name;
  return {};
}

}  // namespace pellamor::test
