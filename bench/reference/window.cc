/*
 * Runs a small Tk window whose transcript other threads feed through a locked queue. post() only
 * appends to that queue; the GUI thread's pump() moves lines from it into the text widget, and all
 * Tcl calls stay on that thread. run() arms three one-shot timers that re-arm themselves, then
 * handles events until the stop test succeeds or the window is gone.
 */
#include "window.h"

#include <tk.h>

#include <cstdio>
#include <stdexcept>

namespace pellamor::reference {

namespace {

// pump() and trim() address the widget by the path .transcript, so a rename here must be repeated
// there.
constexpr const char* kLayout = R"tcl(
wm title . "Pellamor reference"
wm geometry . 580x920
wm attributes . -topmost 1
. configure -background #1a1a1a
label .status -text Recording -foreground #2ECC71 -background #1a1a1a -anchor w
text .transcript -wrap word -background #242424 -foreground #dce4ee -borderwidth 0 -highlightthickness 0
text .answer -wrap word -height 10 -background #242424 -foreground #dce4ee -borderwidth 0 -highlightthickness 0
pack .status -fill x -padx 12 -pady 8
pack .transcript -fill both -expand 1 -padx 12
pack .answer -fill x -padx 12 -pady 12
)tcl";

// C++ text (UTF-8) as a Tcl string object.
Tcl_Obj* tcl_string(const std::string& s) {
  // The explicit length keeps embedded zero bytes, which Tcl stores in its own two-byte form. The
  // result starts with no references, so the caller must take one.
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(Tcl_GetEncoding(nullptr, "utf-8"), s.data(), static_cast<int>(s.size()), &ds);
  Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return obj;
}

}  // namespace

Window::Window(bool echo) : echo_(echo) {
  Tcl_FindExecutable(nullptr);
  interp_ = Tcl_CreateInterp();
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    // The message belongs to the interpreter, so it is copied before the deletion.
    const std::string why = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    throw std::runtime_error("Tk: " + why);
  }
  eval(kLayout);
}

Window::~Window() {
  for (Tcl_TimerToken t : timers_) Tcl_DeleteTimerHandler(t);
  Tcl_DeleteInterp(interp_);
}

void Window::post(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

void Window::run(std::function<bool()> should_stop) {
  should_stop_ = std::move(should_stop);
  timers_[0] = Tcl_CreateTimerHandler(kPumpMs, pump, this);
  timers_[1] = Tcl_CreateTimerHandler(kCleanupMs, cleanup, this);
  timers_[2] = Tcl_CreateTimerHandler(kTrimMs, trim, this);
  while (!stopping_ && alive()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  for (Tcl_TimerToken& t : timers_) {
    Tcl_DeleteTimerHandler(t);
    t = nullptr;
  }
  if (alive()) eval("destroy .");
}

// Counts main windows, not this one in particular: a second Window on the thread would keep it
// true.
bool Window::alive() const { return Tk_GetNumMainWindows() > 0; }

void Window::eval(const char* script) {
  if (Tcl_EvalEx(interp_, script, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
    throw std::runtime_error(std::string("Tcl: ") + Tcl_GetStringResult(interp_));
  }
}

// Shows at most kMaxUpdatesPerRun queued lines, then re-arms itself.
void Window::pump(ClientData data) {
  auto* self = static_cast<Window*>(data);
  // A fired token is spent; the null keeps run() and the destructor from deleting it again.
  self->timers_[0] = nullptr;
  if (self->should_stop_()) {
    self->stopping_ = true;
    return;
  }
  for (std::size_t n = 0; n < kMaxUpdatesPerRun && self->alive(); ++n) {
    std::string line;
    {
      // The lock covers only the removal, so post() never waits for Tk to draw.
      std::lock_guard lock(self->mutex_);
      if (self->lines_.empty()) break;
      line = std::move(self->lines_.front());
      self->lines_.pop_front();
    }
    // Passing separate words avoids script parsing: brackets or dollar signs in a line stay plain
    // text.
    Tcl_Obj* argv[] = {Tcl_NewStringObj(".transcript", -1), Tcl_NewStringObj("insert", -1),
                       Tcl_NewStringObj("end", -1), tcl_string(line + "\n")};
    for (Tcl_Obj* o : argv) Tcl_IncrRefCount(o);
    if (Tcl_EvalObjv(self->interp_, 4, argv, TCL_EVAL_GLOBAL) == TCL_OK) {
      ++self->lines_shown_;
      if (self->echo_) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      }
    }
    for (Tcl_Obj* o : argv) Tcl_DecrRefCount(o);
  }
  if (self->alive()) self->timers_[0] = Tcl_CreateTimerHandler(kPumpMs, pump, self);
}

// Keeps the transcript's last kKeptLines lines.
void Window::trim(ClientData data) {
  auto* self = static_cast<Window*>(data);
  self->timers_[2] = nullptr;
  if (!self->alive() || self->stopping_) return;
  const std::string script = "if {[.transcript count -lines 1.0 end] > " + std::to_string(kKeptLines) +
                             "} {.transcript delete 1.0 \"end - " + std::to_string(kKeptLines + 1) + " lines\"}";
  Tcl_EvalEx(self->interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);  // a failed trim is retried at the next run
  self->timers_[2] = Tcl_CreateTimerHandler(kTrimMs, trim, self);
}

// Every object here is freed when its owner lets go: the clean-up pass has
// nothing to collect; the timer keeps its period like the program's.
void Window::cleanup(ClientData data) {
  auto* self = static_cast<Window*>(data);
  self->timers_[1] = nullptr;
  if (!self->alive() || self->stopping_) return;
  self->timers_[1] = Tcl_CreateTimerHandler(kCleanupMs, cleanup, self);
}

}  // namespace pellamor::reference
