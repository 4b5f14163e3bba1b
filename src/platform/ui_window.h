// The themed toolkit's top-level application window over Tk: the Tcl
// interpreter, the root window ".", one-shot timers, the event loop and the
// window-manager attributes. Sizes are given for 96 DPI and scaled by the
// display's DPI. Only the GUI thread (the thread that made it) may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/tk_interp.h"

namespace pellamor::ui {

// A request to end the program (SIGINT) seen by the event loop. Deliberately
// not a std::exception, so handlers that catch errors only let it pass.
struct Interrupt {};

class MainWindow {
 public:
  // Creates the interpreter and the root window with the theme's background.
  // Throws tk::TclError (e.g. no display).
  MainWindow();
  virtual ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  tk::Interp& interp() { return *interp_; }
  // Display DPI / 96, read once when the window is made.
  double scaling() const { return scaling_; }
  // Device pixels for a size given at 96 DPI.
  int scaled(double px) const;

  void title(const std::string& text);
  // "WxH" at 96 DPI; scaled before it reaches the window manager.
  void geometry(const std::string& spec);
  void resizable(bool width, bool height);
  // wm attributes . name value, e.g. ("-topmost", "1"), ("-alpha", "0.4").
  void attributes(const std::string& name, const std::string& value);
  std::string attribute(const std::string& name);
  void grid_columnconfigure(int column, int weight);
  void grid_rowconfigure(int row, int weight);
  // Routes a window-manager protocol (e.g. "WM_DELETE_WINDOW") to fn.
  void protocol(const std::string& name, std::function<void()> fn);

  // A one-shot timer after ms milliseconds; returns its id. fn's exceptions
  // are reported on stderr by the event loop.
  std::string after(int ms, std::function<void()> fn);
  // Cancels a timer; an unknown or spent id does nothing. Throws TclError
  // when the interpreter is gone.
  void after_cancel(const std::string& id);

  // Tk's file-open dialog over this window, offering the files `filetypes`
  // names (a Tcl list of {label patterns} pairs, as tk_getOpenFile takes it).
  // Runs the event loop until the dialog ends. Returns the chosen path; ""
  // when the user cancelled, when the window was destroyed while the dialog
  // was open (a close from the window manager), or when SIGINT arrived while
  // it was open: the interrupt ends the dialog as Cancel would (and a message
  // box it shows as that box's OK would), and the next mainloop() throws
  // Interrupt. Throws tk::TclError for any other failure of the dialog.
  std::string ask_open_filename(const std::string& filetypes);

  // Tk's test whether the root window still exists.
  bool winfo_exists();
  // Processes every pending event once.
  void update();
  // Runs the event loop until quit() or the window is destroyed. Throws
  // Interrupt when SIGINT arrived while it ran.
  void mainloop();
  // Makes mainloop() return once the current handler has returned.
  void quit();
  // Destroys the root window and every widget.
  void destroy();

  // Installs the SIGINT handler that mainloop() turns into Interrupt. Call once
  // per process, before the event loop runs and before the window is made
  // (only windows made afterwards watch for it). Safe against signals on any
  // thread.
  static void install_interrupt_handler();

 private:
  // The event loop's handler of the interrupt pipe (a Tcl file handler;
  // window is this window): marks the interrupt and ends an open file dialog.
  static void on_signal_pipe(void* window, int mask);
  // Ends the file dialog ask_open_filename waits in, if any, so that it
  // returns "".
  void end_file_dialog();
  // Runs and forgets the pending timer named by args[0] (the one Tcl command
  // every timer of this window calls).
  void run_timer(const std::vector<std::string>& args);

  std::unique_ptr<tk::Interp> interp_;
  double scaling_ = 1.0;
  bool quit_requested_ = false;
  // ask_open_filename waits in Tk's file dialog; an interrupt ended it.
  bool file_dialog_open_ = false;
  bool file_dialog_interrupted_ = false;
  std::vector<std::string> protocol_commands_;
  // Pending timers by number; Tcl's timer calls timer_command_ with the number.
  // One command for all timers: a timer costs no command to make and delete.
  std::string timer_command_;
  std::unordered_map<std::uint64_t, std::function<void()>> timers_;
  std::uint64_t next_timer_ = 0;
};

}  // namespace pellamor::ui
