// Runs the process entry with one scenario of failures injected, so a test can
// check exit codes, the error dialog and the interrupt path in a real process.
//   entry_harness close | sigint | ctor_fails | loop_fails | loop_invalid_command | theme_missing
// Prints what it saw on stdout: "READY", "DIALOG <title>|<message>", and at the
// end "AFTER destroyed=<0|1> initialized=<0|1>".
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "app/pellamor_v2.h"
#include "support/window_fixture.h"

using namespace pellamor;

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "close";
  audio::set_backend(test::no_sound_server());
  ModernPellamor* seen = nullptr;
  EntryHooks hooks;
  hooks.make_window = [&]() -> std::unique_ptr<ModernPellamor> {
    if (scenario == "ctor_fails") throw std::runtime_error("cannot build the layout");
    auto w = std::make_unique<ModernPellamor>(test::unreachable_services());
    seen = w.get();
    return w;
  };
  hooks.before_loop = [&](ModernPellamor& w) {
    if (scenario == "loop_fails") throw std::runtime_error("the loop broke");
    if (scenario == "loop_invalid_command") throw std::runtime_error("invalid command name \".x\"");
    if (scenario == "close") w.after(300, [&w] { w.on_closing(); });
    std::printf("READY\n");
    std::fflush(stdout);
  };
  hooks.while_dialog_shown = [](tk::Interp& interp) {
    const std::string title = interp.call({"wm", "title", ".__tk__messagebox"});
    const std::string message = interp.call({".__tk__messagebox.msg", "cget", "-text"});
    std::printf("DIALOG %s|%s\n", title.c_str(), message.c_str());
    std::fflush(stdout);
    interp.call({".__tk__messagebox.ok", "invoke"});
  };
  if (scenario == "theme_missing") hooks.color_theme = "no-such-theme";
  const int code = PellamorV2(hooks);
  if (seen != nullptr) {
    std::printf("AFTER destroyed=%d initialized=%d\n", seen->winfo_exists() ? 0 : 1,
                seen->is_fully_initialized.load() ? 1 : 0);
  }
  std::fflush(nullptr);
  _exit(code);
}
