#include "platform/ui_window.h"

#include <fcntl.h>
#include <signal.h>
#include <tcl.h>
#include <tk.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "platform/ui_theme.h"

namespace pellamor::ui {
namespace {

// Self-pipe: the signal handler writes a byte; the event loop's file handler
// reads it on the GUI thread. Works whichever thread the signal lands on.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_interrupted{false};

void on_sigint(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// The toplevel of Tk's own file dialog over the root window (tkfbox.tcl).
// Tk keeps it, withdrawn, for the next opening, but only a toplevel built
// afresh ends the dialog's wait when it is destroyed: the wait ends through a
// <Destroy> binding on its OK button, which OK and Cancel remove and which is
// not put back when the kept toplevel is shown again. A kept dialog still open
// when the main window is destroyed would wait for ever, and keep the process.
constexpr const char* kFileDialog = ".__tk_filedialog";
// The message box the file dialog shows over itself ("File … does not exist.").
// It waits in an event loop of its own, inside the dialog's.
constexpr const char* kFileDialogMessageBox = ".__tk_filedialog.__tk__messagebox";

}  // namespace

MainWindow::MainWindow() : interp_(std::make_unique<tk::Interp>()) {
  const double dpi = std::stod(interp_->call({"winfo", "fpixels", ".", "1i"}));
  scaling_ = dpi > 0 ? dpi / 96.0 : 1.0;
  // Tk's own point-based scaling follows the display; our sizes are pixels.
  interp_->call({".", "configure", "-background", shown(theme().window_bg)});
  timer_command_ = interp_->unique_command_name("after");
  interp_->create_command(timer_command_, [this](const std::vector<std::string>& args) {
    run_timer(args);
    return std::string();
  });
  if (g_signal_pipe[0] >= 0) {
    Tcl_CreateFileHandler(g_signal_pipe[0], TCL_READABLE, on_signal_pipe, this);
  }
}

MainWindow::~MainWindow() {
  if (g_signal_pipe[0] >= 0) Tcl_DeleteFileHandler(g_signal_pipe[0]);
}

int MainWindow::scaled(double px) const { return static_cast<int>(std::lround(px * scaling_)); }

void MainWindow::title(const std::string& text) { interp_->call({"wm", "title", ".", text}); }

void MainWindow::geometry(const std::string& spec) {
  int w = 0, h = 0;
  if (std::sscanf(spec.c_str(), "%dx%d", &w, &h) == 2) {
    interp_->call({"wm", "geometry", ".", std::to_string(scaled(w)) + "x" + std::to_string(scaled(h))});
  } else {
    interp_->call({"wm", "geometry", ".", spec});
  }
}

void MainWindow::resizable(bool width, bool height) {
  interp_->call({"wm", "resizable", ".", width ? "1" : "0", height ? "1" : "0"});
}

void MainWindow::attributes(const std::string& name, const std::string& value) {
  interp_->call({"wm", "attributes", ".", name, value});
}

std::string MainWindow::attribute(const std::string& name) {
  return interp_->call({"wm", "attributes", ".", name});
}

void MainWindow::grid_columnconfigure(int column, int weight) {
  interp_->call({"grid", "columnconfigure", ".", std::to_string(column), "-weight", std::to_string(weight)});
}

void MainWindow::grid_rowconfigure(int row, int weight) {
  interp_->call({"grid", "rowconfigure", ".", std::to_string(row), "-weight", std::to_string(weight)});
}

void MainWindow::protocol(const std::string& name, std::function<void()> fn) {
  const std::string cmd = interp_->unique_command_name("protocol");
  interp_->create_command(cmd, [fn = std::move(fn)](const std::vector<std::string>&) {
    fn();
    return std::string();
  });
  protocol_commands_.push_back(cmd);
  interp_->call({"wm", "protocol", ".", name, cmd});
}

std::string MainWindow::after(int ms, std::function<void()> fn) {
  const std::uint64_t number = ++next_timer_;
  timers_.emplace(number, std::move(fn));
  try {
    return interp_->call({"after", std::to_string(ms), timer_command_, std::to_string(number)});
  } catch (...) {
    timers_.erase(number);
    throw;
  }
}

void MainWindow::run_timer(const std::vector<std::string>& args) {
  if (args.empty()) return;
  const auto found = timers_.find(std::stoull(args[0]));
  if (found == timers_.end()) return;
  // Taken out first: the timer may arm a new one (which may rehash the map)
  // or cancel itself while it runs.
  const std::function<void()> fn = std::move(found->second);
  timers_.erase(found);
  fn();
}

void MainWindow::after_cancel(const std::string& id) {
  std::string script;
  try {
    // The timer's script: this window's timer command and its number.
    script = interp_->call({"lindex", interp_->call({"after", "info", id}), "0"});
  } catch (const tk::TclError&) {
    // An unknown or spent id: cancelling it does nothing, as in Tk.
    return;
  }
  interp_->call({"after", "cancel", id});
  const std::string prefix = timer_command_ + " ";
  if (script.rfind(prefix, 0) == 0) timers_.erase(std::stoull(script.substr(prefix.size())));
}

std::string MainWindow::ask_open_filename(const std::string& filetypes) {
  // Each opening builds its dialog afresh (destroying no window does nothing).
  interp_->call({"destroy", kFileDialog});
  file_dialog_open_ = true;
  file_dialog_interrupted_ = false;
  std::string chosen;
  try {
    chosen = interp_->call({"tk_getOpenFile", "-filetypes", filetypes});
  } catch (const tk::TclError&) {
    file_dialog_open_ = false;
    // Destroyed under it, with the window or by an interrupt, the dialog ends
    // its wait and then fails to tidy up widgets that are gone (it withdraws
    // its toplevel): nothing was chosen, and either there is no window left
    // to tell or the event loop ends the program next.
    const bool destroyed_with_window = !winfo_exists();
    if (destroyed_with_window ||
        (file_dialog_interrupted_ && interp_->call({"winfo", "exists", kFileDialog}) == "0")) {
      return {};
    }
    throw;
  }
  file_dialog_open_ = false;
  // An interrupt wins over a choice made in the same moment: nothing is read.
  return file_dialog_interrupted_ ? std::string() : chosen;
}

void MainWindow::on_signal_pipe(void* window, int) {
  char buf[64];
  while (read(g_signal_pipe[0], buf, sizeof buf) > 0) {
  }
  g_interrupted.store(true);
  // The file dialog waits in an event loop of its own, which never looks at
  // the flag: ended, it hands control back to the loop that does.
  static_cast<MainWindow*>(window)->end_file_dialog();
}

void MainWindow::end_file_dialog() {
  if (!file_dialog_open_ || file_dialog_interrupted_) return;
  file_dialog_interrupted_ = true;
  try {
    if (interp_->call({"winfo", "exists", kFileDialogMessageBox}) == "1") {
      // Destroyed, the box ends its wait as its OK would; the dialog's code
      // after the box still uses the dialog's widgets, so the dialog goes
      // only once that code has run, from the dialog's own wait.
      interp_->call({"destroy", kFileDialogMessageBox});
      interp_->call({"after", "0", "destroy", kFileDialog});
    } else {
      // Destroyed, the dialog ends its wait (see kFileDialog).
      interp_->call({"destroy", kFileDialog});
    }
  } catch (const tk::TclError&) {
    // Tk is gone with the window, and the dialog with it: nothing to end.
  }
}

bool MainWindow::winfo_exists() {
  try {
    return interp_->call({"winfo", "exists", "."}) == "1";
  } catch (const tk::TclError&) {
    return false;  // the interpreter no longer has Tk: the window is gone
  }
}

void MainWindow::update() { interp_->call({"update"}); }

void MainWindow::mainloop() {
  quit_requested_ = false;
  while (!quit_requested_ && Tk_GetNumMainWindows() > 0) {
    Tcl_DoOneEvent(TCL_ALL_EVENTS);
    if (g_interrupted.exchange(false)) throw Interrupt{};
  }
}

void MainWindow::quit() { quit_requested_ = true; }

void MainWindow::destroy() { interp_->call({"destroy", "."}); }

void MainWindow::install_interrupt_handler() {
  if (g_signal_pipe[0] >= 0) return;
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa = {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace pellamor::ui
