// The process entry: start-up order, the window's event loop, failures and
// interrupts at the top, and the exit code. Runs on the process's first
// thread, which becomes the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "window/modern_pellamor.h"

namespace pellamor {

// Seams for tests of the entry itself; the program passes none.
struct EntryHooks {
  std::string color_theme = "blue";
  // Makes the window (default: ModernPellamor with the build's services).
  std::function<std::unique_ptr<ModernPellamor>()> make_window;
  // Runs between routing the close request and the event loop.
  std::function<void(ModernPellamor&)> before_loop;
  // Runs inside the error dialog's wait, with the dialog's interpreter.
  std::function<void(tk::Interp&)> while_dialog_shown;
};

// Shows the modal error message box: title "Error", "Application error: " +
// message, error icon, OK. Throws when it cannot be shown.
void show_error_dialog(const std::string& message, const std::function<void(tk::Interp&)>& while_shown = {});

// The start-up steps, main, and the end of the process: returns the exit code
// once the worker pool has finished what it was handed (0), or 1 when start-up
// failed before any window or the error dialog could not be shown. Never
// returns through the window's background threads: the caller ends the
// process with _exit so they cannot hold it open.
int PellamorV2(const EntryHooks& hooks = {});

}  // namespace pellamor
