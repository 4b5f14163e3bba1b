// Shutdown: timers, capture, connections and worker pool stopped in order,
// then the event loop left and the window destroyed whatever failed before.
#include "window/modern_pellamor.h"

namespace pellamor {

void ModernPellamor::quit_app() {
  is_fully_initialized = false;
  // Every step below may meet a window half torn down (a second close request
  // runs this again inside update()); each failure is dropped so the window
  // always goes away.
  try {
    // No capture starts after this, not even from a start-up still running;
    // the mark is a flag, not the start lock, so nothing here waits for it.
    capture_closed_ = true;
    recording = false;
    for (const std::string& id : after_ids) {
      try {
        after_cancel(id);
      } catch (...) {
      }
    }
    if (std::shared_ptr<DeepgramManager> m = mic_dg_manager.load()) {
      try {
        m->stop();
      } catch (...) {
      }
    }
    if (std::shared_ptr<DeepgramManager> m = loopback_dg_manager.load()) {
      try {
        m->stop();
      } catch (...) {
      }
    }
    try {
      executor.shutdown();
    } catch (...) {
    }
    memory_cleanup_pass();
    try {
      update();
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    quit();
  } catch (...) {
  }
  try {
    destroy();
  } catch (...) {
  }
}

void ModernPellamor::on_closing() { quit_app(); }

}  // namespace pellamor
