#include "app/pellamor_v2.h"

#include <cstdio>
#include <exception>

#include "platform/com.h"
#include "platform/dpi.h"
#include "platform/ui_theme.h"
#include "services/key_document.h"

namespace pellamor {
namespace {

constexpr int kProcessSystemDpiAware = 1;

void main_(const EntryHooks& hooks, std::unique_ptr<ModernPellamor>& app) {
  dpi::set_process_dpi_awareness(kProcessSystemDpiAware);
  try {
    app = hooks.make_window ? hooks.make_window() : std::make_unique<ModernPellamor>();
    if (app && app->winfo_exists()) {
      ModernPellamor* window = app.get();
      app->protocol("WM_DELETE_WINDOW", [window] { window->on_closing(); });
      if (hooks.before_loop) hooks.before_loop(*app);
      app->mainloop();
    }
  } catch (const ui::Interrupt&) {
    if (app) {
      // Shutting down after Ctrl+C: a failure on the way changes nothing.
      try {
        app->quit_app();
      } catch (...) {
      }
    }
  } catch (const std::exception& e) {
    const std::string message = e.what();
    if (message.find("invalid command name") == std::string::npos) {
      show_error_dialog(message, hooks.while_dialog_shown);  // may fail: ends the process with 1
    }
    if (app) {
      try {
        app->quit_app();
      } catch (...) {
      }
    }
  }
}

}  // namespace

void show_error_dialog(const std::string& message, const std::function<void(tk::Interp&)>& while_shown) {
  tk::Interp interp;
  interp.call({"wm", "withdraw", "."});
  if (while_shown) {
    const std::string cmd = interp.unique_command_name("dialog");
    interp.create_command(cmd, [&interp, &while_shown](const std::vector<std::string>&) {
      while_shown(interp);
      return std::string();
    });
    interp.call({"after", "200", cmd});
  }
  interp.call({"tk_messageBox", "-title", "Error", "-message", "Application error: " + message, "-icon", "error",
               "-type", "ok"});
}

int PellamorV2(const EntryHooks& hooks) {
  // Start-up steps 1 to 3: components, appearance and theme, constants.
  try {
    com::CoInitializeEx(com::COINIT_MULTITHREADED);
    ui::set_appearance_mode("dark");
    ui::set_default_color_theme(hooks.color_theme);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pellamor: %s\n", e.what());
    return 1;
  }
  // Step 4: the service keys.
  std::tie(deepgram_api, gemini_api) = fetch_api_keys_from_cloud();
  // Step 5: main.
  ui::MainWindow::install_interrupt_handler();
  std::unique_ptr<ModernPellamor> app;
  try {
    main_(hooks, app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pellamor: %s\n", e.what());
    return 1;
  }
  // The process ends once the worker pool has finished what it was handed.
  // The window object is left alive: the other background threads may still
  // use it until the process ends.
  if (app) {
    ModernPellamor* window = app.release();
    window->executor.shutdown();
    window->executor.join();
  }
  return 0;
}

}  // namespace pellamor
