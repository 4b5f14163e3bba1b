#include "support/app_driver.h"

#include <cstdio>
#include <thread>

#include "platform/tk_interp.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace pellamor::test {
namespace {

// Helpers defined inside the program under test, to find widgets by what
// they show. They only read.
const char* kFinders = R"TCL(
namespace eval ::e2e {}
proc ::e2e::walk {w} {
  set out [list $w]
  foreach c [winfo children $w] { lappend out {*}[::e2e::walk $c] }
  return $out
}
proc ::e2e::number {w} {
  set n 0
  regexp {(\d+)\D*$} $w -> n
  return $n
}
proc ::e2e::label_with_text {t} {
  foreach w [::e2e::walk .] {
    if {[winfo class $w] eq "Label" && [$w cget -text] eq $t} { return $w }
  }
  return {}
}
proc ::e2e::label_matching {pattern} {
  foreach w [::e2e::walk .] {
    if {[winfo class $w] eq "Label" && [string match $pattern [$w cget -text]]} { return $w }
  }
  return {}
}
proc ::e2e::canvas_with_text {pattern} {
  foreach w [::e2e::walk .] {
    if {[winfo class $w] ne "Canvas"} continue
    foreach i [$w find all] {
      if {[$w type $i] eq "text" && [string match $pattern [$w itemcget $i -text]]} { return $w }
    }
  }
  return {}
}
proc ::e2e::texts {} {
  set r {}
  foreach w [::e2e::walk .] { if {[winfo class $w] eq "Text"} { lappend r [list [::e2e::number $w] $w] } }
  set out {}
  foreach p [lsort -integer -index 0 $r] { lappend out [lindex $p 1] }
  return $out
}
proc ::e2e::status_label {} {
  set dot [::e2e::label_with_text "\u25cf"]
  foreach w [winfo children [winfo parent $dot]] {
    if {$w ne $dot && [winfo class $w] eq "Label"} { return $w }
  }
  return {}
}
proc ::e2e::geometry {w} {
  return [list [winfo rootx $w] [winfo rooty $w] [winfo width $w] [winfo height $w]]
}
)TCL";

}  // namespace

std::string run_tool(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"/usr/bin/timeout", "10"};
  full.insert(full.end(), argv.begin(), argv.end());
  ProcessResult r = run_process(full, {}, std::chrono::seconds(15));
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
  return r.out;
}

AppDriver::AppDriver() : interp_(std::make_unique<tk::Interp>("pellamor-test-driver")) { interp_->call({"wm", "withdraw", "."}); }

AppDriver::~AppDriver() = default;

bool AppDriver::wait_for_app(const std::string& name, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string found = interp_->eval("lsearch -exact [winfo interps] {" + name + "}");
    if (found != "-1") {
      app_ = name;
      try {
        interp_->call({"send", app_, kFinders});
        return true;
      } catch (const tk::TclError&) {
        // Registered but not yet answering: try again.
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string AppDriver::send(const std::string& script) { return interp_->call({"send", app_, script}); }

bool AppDriver::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  const auto holds = [&pred] {
    try {
      return pred();
    } catch (const std::exception&) {
      return false;  // the program may be busy or not ready yet; ask again
    }
  };
  return wait_until(holds, within, std::chrono::milliseconds(50));
}

std::string AppDriver::status() { return send("[::e2e::status_label] cget -text"); }
std::string AppDriver::status_colour() { return send("[::e2e::label_with_text \"\\u25cf\"] cget -foreground"); }
std::string AppDriver::transcript() { return send("[lindex [::e2e::texts] 0] get 1.0 end-1c"); }
std::string AppDriver::answer() { return send("[lindex [::e2e::texts] 1] get 1.0 end-1c"); }
// "📄 No resume uploaded v2" or "✓ Resume: NAME".
std::string AppDriver::resume_label() { return send("[::e2e::label_matching {*[Rr]esume*}] cget -text"); }

void AppDriver::click_at_widget(const std::string& widget) {
  if (widget.empty()) throw std::runtime_error("no such widget");
  // The widget's centre, as the window is laid out now; and whether that spot
  // shows the widget (or one inside it). Both are asked again until it does:
  // the layout may still settle after start-up, and a window just withdrawn
  // over the spot (a dialog) may still cover it in the X server for a moment,
  // the window manager's frame around it above all, and would take the click.
  int cx = 0, cy = 0;
  std::string at_spot;
  const auto centre_shows_widget = [&] {
    const std::string geom = send("::e2e::geometry " + widget);
    int x, y, w, h;
    if (std::sscanf(geom.c_str(), "%d %d %d %d", &x, &y, &w, &h) != 4) throw std::runtime_error("geometry " + geom);
    cx = x + w / 2;
    cy = y + h / 2;
    at_spot = send("winfo containing " + std::to_string(cx) + " " + std::to_string(cy));
    return at_spot == widget || at_spot.rfind(widget + ".", 0) == 0;
  };
  if (!wait_for(centre_shows_widget, std::chrono::seconds(10))) {
    throw std::runtime_error(widget + " is covered at its centre (" + std::to_string(cx) + ", " + std::to_string(cy) +
                             ") by '" + at_spot + "'");
  }
  // xdotool's --sync waits for the pointer to move, 15 s when it is already
  // there (a second click on the same button): move only when it is not.
  int px = -1, py = -1;
  if (std::sscanf(run_tool({"xdotool", "getmouselocation"}).c_str(), "x:%d y:%d", &px, &py) != 2 || px != cx ||
      py != cy) {
    run_tool({"xdotool", "mousemove", "--sync", std::to_string(cx), std::to_string(cy)});
  }
  run_tool({"xdotool", "click", "1"});
}

void AppDriver::click_switch(const std::string& text) { click_at_widget(send("::e2e::canvas_with_text {" + text + "}")); }

void AppDriver::click_button(const std::string& text_part) {
  click_at_widget(send("::e2e::canvas_with_text {*" + text_part + "*}"));
}

void AppDriver::click_text_box(int index) {
  const std::string box = send("lindex [::e2e::texts] " + std::to_string(index));
  // Typed keys go wherever the focus is. On a display that has just started,
  // the window manager may not yet hand the focus over on the first click:
  // click again until the box holds it.
  for (int attempt = 0; attempt < 10; ++attempt) {
    click_at_widget(box);
    if (wait_for([&] { return send("focus") == box; }, std::chrono::seconds(1))) return;
  }
  throw std::runtime_error("clicks did not put the focus in " + box);
}

void AppDriver::type(const std::string& text) { run_tool({"xdotool", "type", "--delay", "8", text}); }

void AppDriver::key(const std::string& keys) { run_tool({"xdotool", "key", keys}); }

void AppDriver::request_close() {
  // The window manager closes only a window it manages: just after start-up
  // the window may not be mapped yet, and wmctrl then finds nothing to close.
  const auto close = [] {
    try {
      run_tool({"wmctrl", "-c", "Pellamor"});
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  if (!wait_until(close, std::chrono::seconds(10), std::chrono::milliseconds(20))) {
    run_tool({"wmctrl", "-c", "Pellamor"});  // the failure, with wmctrl's message
  }
}

std::string AppDriver::window_id() {
  std::string out = run_tool({"xdotool", "search", "--name", "^Pellamor$"});
  return out.substr(0, out.find('\n'));
}

void AppDriver::screenshot(const std::string& path) { run_tool({"import", "-window", window_id(), path}); }

void AppDriver::screenshot_screen(const std::string& path) { run_tool({"import", "-window", "root", path}); }

}  // namespace pellamor::test
